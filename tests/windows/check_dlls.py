#!/usr/bin/env python3
# Every DLL that a staged program or DLL imports is staged beside it or is
# part of Windows: otherwise the installed program would not start.
#   check_dlls.py STAGE
import pathlib
import re
import subprocess
import sys

# Windows' own (and the C runtime every Windows 10 has).
SYSTEM = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "gdi32.dll",
    "imm32.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll", "oleaut32.dll", "oleacc.dll",
    "rpcrt4.dll", "secur32.dll", "setupapi.dll", "shell32.dll", "shlwapi.dll", "user32.dll",
    "uuid.dll", "uxtheme.dll", "version.dll", "winmm.dll", "winspool.drv", "ws2_32.dll",
    "wsock32.dll", "cfgmgr32.dll", "ntdll.dll", "dbghelp.dll", "psapi.dll", "iphlpapi.dll",
    "wldap32.dll", "normaliz.dll", "dwmapi.dll", "msimg32.dll", "userenv.dll", "winusb.dll",
}

stage = pathlib.Path(sys.argv[1])
staged = {p.name.lower() for p in stage.iterdir()}
missing = []
for binary in sorted(stage.iterdir()):
    if binary.suffix.lower() not in (".exe", ".dll"):
        continue
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(binary)], check=True,
                          stdout=subprocess.PIPE, text=True).stdout
    for dll in re.findall(r"DLL Name: (\S+)", dump):
        name = dll.lower()
        if name not in staged and name not in SYSTEM and not name.startswith("api-ms-win-"):
            missing.append(f"{binary.name} needs {dll}")
print("\n".join(missing) or f"check_dlls: every DLL is staged or Windows' own ({len(staged)} files)")
sys.exit(1 if missing else 0)
