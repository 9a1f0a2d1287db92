# The benchmark chart: per image, the time (ours, the floors' and the earlier build's with the
# output read through a pipe, the peers' to /dev/null) and the peak memory of sgi2anymap
# beside the floor's, the I/O floor's, the earlier build's and each peer's. bench/run.sh calls
#   gnuplot -e "data='chart.dat'; out='performance.svg'" chart.gp
# with a data file whose first line names the columns: image, then one time column (ms) per
# tool, then one peak column (MiB) per tool in the same order.
set terminal svg size 1200,820 dynamic font "sans,12" background "white"
set output out
set datafile missing "-"
stats data using 2 nooutput
tools = (STATS_columns - 1) / 2

set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y
set grid ytics
set key outside top center horizontal
set xtics rotate by -25 noenhanced
set mytics 10
set format y "%g"

set multiplot layout 2,1 title "sgi2anymap: time and peak memory per image (lower is better)\n\
{/*0.8 times: sgi2anymap, the floors and the earlier build with their output read through a pipe, the peers' written to /dev/null}"
set ylabel "median wall time, ms (log scale)"
plot for [i=2:1+tools] data using i:xtic(1) title columnheader(i) noenhanced
set ylabel "peak resident set size, MiB (log scale)"
unset key  # the same colours as above
plot for [i=2+tools:1+2*tools] data using i:xtic(1) title columnheader(i) noenhanced
unset multiplot
