# Sourced by the bench scripts: `run` becomes the qemu-user command line for $arch, with the cross
# packages' sysroot; the caller names itself in $me for the error.
case $arch in
  arm64) run=(qemu-aarch64 -L /usr/aarch64-linux-gnu) ;;
  armhf) run=(qemu-arm -L /usr/arm-linux-gnueabihf) ;;
  x86_64) run=(qemu-x86_64) ;;
  *) echo "$me: unknown arch $arch" >&2; exit 2 ;;
esac
