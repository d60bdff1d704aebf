BA xx xx A0 xx xx 3C 01 75 03 BA
8
90 90
