# The benchmark chart: per image, the median wall time and the peak memory of sgi2anymap, the
# floors, the earlier build and each peer that was installed; below them, when a batch file is
# given, the time and peak memory of each tool converting a folder of files. bench/run.sh calls
#   gnuplot -e "data='performance.dat'; out='performance.svg'; batch='batch.dat'" chart.gp
# `data` has a first line naming the columns: image, then one time column (ms) per tool, then
# one peak column (MiB) per tool in the same order; "-" where a tool has no figure. `batch`
# (optional, tab-separated, one line a tool and folder: tool, files, mean seconds, peak MiB; a
# line whose fields are not numbers, such as a heading, is passed over) is written by the batch
# benchmark for at most two folders; with `batch` unset or empty the chart has the two panels of
# images alone.
set terminal svg size 1200,1100 dynamic font "sans,12" background "white"
set output out
set datafile missing "-"
stats data using 2 nooutput
tools = (STATS_columns - 1) / 2
images = STATS_records
with_batch = exists("batch") && strlen(batch) > 0
top = with_batch ? 0.34 : 0.0

set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y
set grid ytics
set xtics rotate by -25 noenhanced
set mytics 10
set format y "%g"
set lmargin 12
set rmargin 24

set multiplot title "sgi2anymap beside the floors and the other tools: time and peak memory (lower is better)\n\
{/*0.8 one process per image; sgi2anymap, the floors and the earlier build write into a pipe, the other tools to /dev/null}"
set origin 0, top + (1 - top) * 0.5
set size 1, (1 - top) * 0.5 - 0.04  # room for the chart's title
set xrange [-0.6:images - 0.4]
set key outside right top vertical noenhanced
set title "one image: wall time (median of the runs)"
set ylabel "wall time per image, ms (log scale)"
set yrange [0.5:*]  # a small image takes about 1 ms
plot for [i=2:1+tools] data using i:xtic(1) title columnheader(i)
set origin 0, top
set title "one image: peak memory"
set ylabel "peak resident set size, MiB (log scale)"
set autoscale y
unset key  # the same colours as above
plot for [i=2+tools:1+2*tools] data using i:xtic(1) title columnheader(i)
unset xrange
set autoscale x

if (with_batch) {
  # One panel for each folder (the files count tells them apart: at most two, the larger count
  # on the left), bars of wall time per tool, each bar's peak memory written above it.
  set datafile separator "\t"
  stats batch using 2 nooutput
  many = STATS_max
  few = STATS_min
  folders = many == few ? 1 : 2
  set style data boxes
  set style fill solid 0.85 border -1
  set boxwidth 0.7
  set xtics rotate by -30 noenhanced font ",10"
  set ylabel "wall time per folder, s (log scale)"
  set rmargin 8
  do for [f=1:folders] {
    files = f == 1 ? many : few
    set autoscale xy  # stats takes only the points within the ranges set
    stats batch using (column(2) == files ? $0 : NaN) nooutput
    first = int(STATS_min)
    last = int(STATS_max)
    set xrange [-0.6:last - first + 0.6]  # every restarts the point count at 0
    stats batch every ::first::last using 3 nooutput
    set yrange [*:STATS_max * 3]  # room for the label above the highest bar
    set origin (f - 1) * 0.5, 0
    set size 1.0 / folders, top
    set title sprintf("a folder of %d files, one run over it: mean wall time;\nabove each bar, the peak MiB of one process", files) font ",10"
    plot batch every ::first::last using 0:3:xtic(strcol(1)) linecolor 1 notitle, \
         batch every ::first::last using 0:3:(sprintf("%.0f", column(4))) with labels offset 0,0.8 font ",9" notitle
  }
  unset xrange
  unset yrange
  set datafile separator whitespace
}
unset multiplot
