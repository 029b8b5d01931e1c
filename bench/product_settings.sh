# Sourced by the bench scripts: the settings of the whole product that bench/RESULTS.md measures, as
# `vsthost bench` options after the plug-in.
# (b): a designed-looking chain with every engine stage in use (full engine, the user's spectral,
# warmth, reverb and delay up). (c): (b) and all eighteen rack modules on, with the input gate, every
# vocal-effects lane stepping, eight multiband bands, the saturation's air, effects at full level.
# (d): (c) while a LISTEN take records and the state is loaded every second, fed at real time.
designed=(--every-stage --set low_latency=norm:0 --set warmth=50 --set reverb=50 --set delay=50)
rack=()
for m in gate hiss mic comp smooth soft dbl cho wid room vfx lim tune mb de lev sat bal bot \
         tape stut alp ahp fade pan bend; do
  rack+=(--set "s_${m}_on=norm:1")
done
for lane in stut tape ahp alp pan fade bend; do
  for step in 1 5 9 13; do rack+=(--set "${lane}_s$step=norm:1"); done
done
rack+=(--set s_mb_bands=norm:0.75 --set s_sat_air=50 --set fx_level=norm:0.75)
everything=("${designed[@]}" "${rack[@]}")
