# plot.gp -- the benchmark's plot: time against bundle size, one line per tool.
# SPDX-License-Identifier: MIT
# Usage: gnuplot -e "data='PREFIX'; output='PNG'" bench/plot.gp
# PREFIX.unpack and PREFIX.pack come from bench/report.py: one block per tool, its name on the
# block's first line.
set terminal pngcairo size 1200,560 font "sans,10"
set output output
set multiplot layout 1,2
set logscale xy
set grid
set key top left
set xrange [0.03:3000]
set xlabel "bundle size (MB, uncompressed)"
set ylabel "wall-clock time, median (s)"

set title "unpacking (launcher: the whole launch)"
plot for [i=0:*] data.'.unpack' index i using 1:2 with linespoints title columnheader(1)

set title "packing the bundle folder"
plot for [i=0:*] data.'.pack' index i using 1:2 with linespoints title columnheader(1)
unset multiplot
