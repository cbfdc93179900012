"""Example: show a terminal's version, set its clock from this host and print its waiting
punches.  python3 clocklink_example.py ADDRESS PORT ID  (CLOCKLINK_LIBRARY names the library)
"""
import sys

import clocklink


def main():
    address, port, ident = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    try:
        with clocklink.Terminal(address, port, ident) as term:
            print("terminal:", term.version())
            term.send_time()
            count = 0
            for punch in term.punches():
                print(punch)
                count += 1
            print("%d punches collected" % count)
    except clocklink.ClocklinkError as error:
        print("error:", error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
