# Throughput against message size, one connection: the proxy (with its built-in scanner, and
# with a command scanner that does nothing) against direct Dovecot and the store-and-forward
# relay. bench/run calls it with datafile='...' and outfile='...'.
if (!exists("datafile")) datafile = "build/bench/throughput.dat"
if (!exists("outfile")) outfile = "build/bench/throughput.png"
set terminal pngcairo size 900,560 font "sans,11" noenhanced
set output outfile
set title "RETR throughput against message size (1 connection, medians)"
set xlabel "message size"
set ylabel "MB/s (10^6 bytes per second)"
set logscale x 2
set xtics ("1 KB" 1024, "10 KB" 10240, "100 KB" 102400, "1 MB" 1048576, "5 MB" 5242880, "20 MB" 20971520)
set grid
set key top left
set yrange [0:*]
plot datafile using 1:2 with linespoints lw 2 pt 7 title "direct (Dovecot)", \
     datafile using 1:3 with linespoints lw 2 pt 5 title "store-and-forward relay", \
     datafile using 1:4 with linespoints lw 2 pt 9 title "pop3-proxy + plug-in, built-in scanner", \
     datafile using 1:5 with linespoints lw 2 pt 11 dt 2 title "pop3-proxy + plug-in, scanner /bin/true"
