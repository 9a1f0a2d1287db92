# The benchmark chart: per image, the median wall time and the peak memory of sgi2anymap, the
# floors, the earlier build and each peer that was installed; below them, when a batch file is
# given, the time and peak memory of each tool converting a folder of files. bench/run.sh calls
#   gnuplot -e "data='performance.dat'; out='performance.svg'; batch='batch.dat'" chart.gp
# `data` has a first line naming the columns: image, then one time column (ms) per tool, then
# one peak column (MiB) per tool in the same order; "-" where a tool has no figure. `batch`
# (optional, tab-separated, one line a run: tool, files, mean seconds, peak MiB; a line whose
# third field is not a number, such as a heading, is passed over) is written by the batch
# benchmark; with `batch` unset or empty the chart has the two panels of images alone.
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
  set datafile separator "\t"
  set style data boxes
  set style fill solid 0.85 border -1
  set boxwidth 0.7
  set xtics rotate by -25 noenhanced
  batch_label(tool, files) = sprintf("%s, %d files", tool, files)
  set rmargin 20
  set origin 0, 0
  set size 0.5, top
  set title "a folder of files, one run of each tool: wall time (mean)"
  set ylabel "wall time per folder, s (log scale)"
  plot batch using 0:3:xtic(batch_label(strcol(1), column(2))) linecolor 1 notitle
  set origin 0.5, 0
  set title "a folder of files: peak memory of one process"
  set ylabel "peak resident set size, MiB (log scale)"
  plot batch using 0:4:xtic(batch_label(strcol(1), column(2))) linecolor 2 notitle
  set datafile separator whitespace
}
unset multiplot
