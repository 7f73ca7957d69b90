#!/usr/bin/env bash
# Regenerates gui/graph_font_data.cpp from DejaVu Sans Mono Bold (Debian package
# fonts-dejavu-core, libfreetype-dev to build the generator). The result is committed; the build
# never runs this.
set -euo pipefail
cd "$(dirname "$0")/../.."
font=/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf
[ -f "$font" ] || { echo "fontgen: $font missing (apt-get install fonts-dejavu-core)" >&2; exit 1; }
out_dir=build/fontgen
mkdir -p "$out_dir"
g++ -std=c++20 -O2 -Wall -Wextra -Werror tools/fontgen/fontgen.cpp $(pkg-config --cflags --libs freetype2) -o "$out_dir/fontgen"
"$out_dir/fontgen" "$font" gui/graph_font_data.cpp
echo "fontgen: wrote gui/graph_font_data.cpp"
