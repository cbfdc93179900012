"""The host library's dynamic symbol table holds exactly the functions of its public header.

Run as: python3 check_exports.py LIBRARY HEADER
"""
import re
import subprocess
import sys


def main():
    library, header = sys.argv[1], sys.argv[2]
    with open(header) as f:
        declared = set(re.findall(r"^CLOCKLINK_API int32_t (\w+)\(", f.read(), re.M))
    listing = subprocess.run(["nm", "-D", "--defined-only", library], capture_output=True,
                             text=True, check=True).stdout
    exported = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    # The 21 functions of the interface stay as they are; the two-step collection is beside them.
    interface = {"TermOpen", "TermClose", "TermSendCmd", "TermGetTimb", "TermRecovery",
                 "TermAddList", "TermDeleteList", "TermSendTime", "TermSetConfig",
                 "TermGetConfig", "TermXdataClear", "TermXdataDelete", "TermXdataInsert",
                 "TermXdataSearch", "TermReload", "TermStatus", "TermGetSoftwareVersion",
                 "ClocklinkVersion", "TermElapsed", "TermStartDebug", "TermStopDebug"}
    if not interface <= declared or declared - interface != {"TermTakeTimb", "TermConfirmTimb"}:
        print("header parse found %d functions: %s" % (len(declared), sorted(declared)))
        return 1
    if exported != declared:
        print("extra:", sorted(exported - declared))
        print("missing:", sorted(declared - exported))
        return 1
    print("exports: %d names, as declared" % len(exported))
    return 0


if __name__ == "__main__":
    sys.exit(main())
