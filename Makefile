# Shortcuts for those who have make; ./run.sh and ./test.sh need only bash.
LISTEN ?= 0.0.0.0:8088
ARGS ?=

.PHONY: run test bench

run:
	./run.sh -listen $(LISTEN) $(ARGS)

test:
	./test.sh

bench:
	scripts/setup.sh bench
	bench/run.sh
