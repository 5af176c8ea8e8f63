#!/usr/bin/env python3
"""Writes the sources of the PLT binding benchmark: a provider object that defines
COUNT small functions and a caller object that imports every one of them (one PLT
entry each) and calls each once per call of bench_plt_call_all."""
import argparse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--provider", required=True)
    parser.add_argument("--caller", required=True)
    args = parser.parse_args()
    n = args.count

    with open(args.provider, "w") as out:
        out.write("/* Generated: %d functions for the PLT binding benchmark. */\n" % n)
        for i in range(n):
            out.write("int bench_fn_%d(int x) { return x + %d; }\n" % (i, i))

    with open(args.caller, "w") as out:
        out.write("/* Generated: %d imported functions, one PLT entry each. */\n" % n)
        for i in range(n):
            out.write("int bench_fn_%d(int x);\n" % i)
        out.write("\nint bench_plt_count(void) { return %d; }\n" % n)
        out.write("\n/* Calls every import once; the sum proves that each call arrived. */\n")
        out.write("int bench_plt_call_all(int x) {\n  int sum = 0;\n")
        for i in range(n):
            out.write("  sum += bench_fn_%d(x);\n" % i)
        out.write("  return sum;\n}\n")
        out.write("\n/* One call through the first import's PLT entry. */\n")
        out.write("int bench_plt_call_one(int x) { return bench_fn_0(x); }\n")


if __name__ == "__main__":
    main()
