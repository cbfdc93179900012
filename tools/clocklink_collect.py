"""Example: zero-loss collection from several terminals into one SQLite database. Each punch
is committed to the database before it is confirmed to its terminal, so stopping this script
at any moment loses no punch, and a punch that comes again is counted, not stored twice.

    python3 clocklink_collect.py DATABASE ADDRESS[:PORT[:ID]] ...

(CLOCKLINK_LIBRARY names the library when it is not on the loader's path.)
"""
import sqlite3
import sys

import clocklink


def parse(text):
    parts = text.split(":")
    return parts[0], int(parts[1]) if len(parts) > 1 else 16, int(parts[2]) if len(parts) > 2 else 1


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    database, status = sys.argv[1], 0
    for text in sys.argv[2:]:
        address, port, ident = parse(text)
        try:
            with clocklink.Terminal(address, port, ident) as term:
                new, repeats = clocklink.collect_to_sqlite(term, database)
                print("%s: %d new, %d repeated" % (term.name, new, repeats))
        except clocklink.ClocklinkError as error:
            # What was stored stays stored; the rest waits in the terminal for the next run.
            print("%s: %s" % (text, error), file=sys.stderr)
            status = 1
    with sqlite3.connect(database) as db:
        print("%d punches in %s" % (db.execute("SELECT COUNT(*) FROM punches").fetchone()[0],
                                    database))
    return status


if __name__ == "__main__":
    sys.exit(main())
