// Anchor unit: the plug-in is the whole core archive linked into one shared object.
