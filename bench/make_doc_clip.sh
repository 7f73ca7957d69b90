#!/usr/bin/env bash
# make_doc_clip.sh OUT [WIDTHxHEIGHT] [SECONDS] [FPS]
# Writes a clip that looks like a document camera's view: a page of dense text, a hand-sized
# shape moving over it and a little sensor noise (H.264 in MP4, made with the ffmpeg tool).
# Defaults: 1920x1080, 10 s, 30 frames/s. The simulated camera plays it with
# "camera.sim.clip = OUT" in the board's etc/board.conf.
set -euo pipefail
out="${1:?usage: make_doc_clip.sh OUT [WIDTHxHEIGHT] [SECONDS] [FPS]}"
size="${2:-1920x1080}"
secs="${3:-10}"
fps="${4:-30}"
w="${size%x*}"
h="${size#*x}"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
[ -r "$font" ] || { echo "make_doc_clip: $font missing (Debian package fonts-dejavu-core)" >&2; exit 1; }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# A page of text: lines of made-up words, as many as fit at this size.
fs=$(( h / 48 > 8 ? h / 48 : 8 ))
lines=$(( h / (fs * 5 / 4) ))
cols=$(( w * 9 / (fs * 5) ))
python3 - "$tmp/page.txt" "$lines" "$cols" <<'PY'
import random, sys
path, lines, cols = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(1908)
syll = ["ta", "ne", "ri", "mo", "sul", "ka", "ve", "lin", "dor", "pe", "qui", "as", "tem", "or", "un", "bra"]
out = []
for _ in range(lines):
    line = ""
    while True:
        word = "".join(rng.choice(syll) for _ in range(rng.randint(1, 4)))
        if rng.random() < 0.1: word = word.capitalize()
        if rng.random() < 0.08: word += rng.choice(",.;:")
        if len(line) + len(word) + 1 > cols: break
        line = (line + " " + word).strip()
    out.append(line)
open(path, "w").write("\n".join(out) + "\n")
PY
hw=$(( w / 6 )); hh=$(( h * 2 / 5 ))
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "color=c=0xF4F1EA:s=${w}x${h}:r=${fps}:d=${secs}" \
  -f lavfi -i "color=c=0xC89A7A:s=${hw}x${hh}:r=${fps}:d=${secs}" \
  -filter_complex "[0]drawtext=fontfile=${font}:textfile=${tmp}/page.txt:fontsize=${fs}:fontcolor=0x202020:\
line_spacing=$(( fs / 4 )):x=${fs}:y=${fs}[page];\
[1]format=yuva420p,geq=lum='p(X,Y)':cb='p(X,Y)':cr='p(X,Y)':a='if(lte(pow(2*X/W-1,2)+pow(2*Y/H-1,2),1),255,0)'[hand];\
[page][hand]overlay=x='(W-w)/2+(W-w)/2*sin(2*PI*t/${secs})':y='(H-h)/2+(H-h)/3*sin(4*PI*t/${secs})':format=auto,\
noise=alls=3:allf=t,format=yuv420p" \
  -c:v libx264 -preset veryfast -crf 18 -g "$fps" -movflags +faststart "$out"
