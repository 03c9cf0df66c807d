# soak.png from the soak.csv in `dir` (gnuplot -e "dir='DIR'" plot.gp): one
# panel per sampled series over the run, then the load's outcomes per 10 s.
# Dashed lines mark the load's start and end; shaded bands are fault windows.
set terminal pngcairo size 1100,1500 font ",10"
set output dir."/soak.png"
set datafile separator ","
set key autotitle columnhead top left horizontal
set grid
set lmargin 10
set rmargin 10
set xlabel "minutes since the load began"
load dir."/windows.gp"
file = dir."/soak.csv"
set multiplot layout 6,1 title "korvel-cli connect under soak load (".dir.")"
set ylabel "MiB"
plot file using 1:2 with linespoints pt 7 ps 0.4 lw 1.5 title "resident memory", \
     file using 1:13 with linespoints pt 7 ps 0.4 lw 1.5 title "heap in use", \
     file using 1:14 with linespoints pt 7 ps 0.4 lw 1.5 title "heap held (less pooled idle buffers)"
set ylabel "count"
plot file using 1:3 with linespoints pt 7 ps 0.4 lw 1.5 title "open descriptors"
plot file using 1:4 with linespoints pt 7 ps 0.4 lw 1.5 title "threads"
plot file using 1:5 with linespoints pt 7 ps 0.4 lw 1.5 title "live tasks"
set ylabel "% of one CPU"
set y2label "load average"
set y2tics
plot file using 1:6 with lines lw 1.5 title "korvel-cli CPU", \
     file using 1:7 axes x1y2 with lines lw 1 title "machine load average (right)"
unset y2tics
unset y2label
set ylabel "per 10 s"
set logscale y
set yrange [0.8:*]
plot file using 1:($8+0.001) with lines lw 1.5 title "short ok", \
     file using 1:($9+0.001) with lines lw 1.5 title "dns ok", \
     file using 1:($10+0.001) with lines lw 1 title "intended failures", \
     file using 1:($12+0.001) with impulses lw 3 title "failures in faults", \
     file using 1:($11+0.001) with impulses lw 3 lc rgb "red" title "unexpected failures"
unset multiplot
