#!/usr/bin/env python3
"""Checks the addresses given on the command line and prints each result.

    python3 example.py [--dns HOST[:PORT]] [--smtp-port N] ADDRESS...
"""
import argparse

import orblib

parser = argparse.ArgumentParser()
parser.add_argument("--dns")
parser.add_argument("--smtp-port", type=int)
parser.add_argument("addresses", nargs="+")
args = parser.parse_args()

options = {"timeout_ms": 60000}
if args.dns:
    options.update(primary_dns=args.dns, secondary_dns="")
if args.smtp_port:
    orblib.set_default_smtp_port(args.smtp_port)
with orblib.Verifier() as verifier:
    for result in verifier.check_all(args.addresses, **options):
        print(f"{result.address or result.line}\t{result.code_name}\t{result.comment}")
