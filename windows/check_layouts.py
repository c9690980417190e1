#!/usr/bin/env python3
"""Holds the emulation's structure layouts to the DDK's.

    check_layouts.py --arch x64|x86 --host-cxx c++ --platform-include platform/include \\
                     --compile-commands build/compile_commands.json --out layouts.md
    check_layouts.py ... --damaged-copies DIR

The offset and size of every field in FIELDS (those that driver code and the kernel headers'
inline routines and macros touch, and the records around them), and the size and alignment of
each type, are compiled twice: from
platform/include for Linux (x86-64 for the x64 image, i386 for the x86 one) and from the DDK
headers for the Windows target, with the flags that the Windows build compiles the driver with
(taken from its compile_commands.json). Neither is run: the values are read from the compiler's
assembly. Any field that lies elsewhere, has another size or is missing on one side fails the
check, which lists them; the table of all goes to --out.

The second form checks the check: it writes copies of platform/include that each move one
member and fails unless the check refuses every copy for that member, and passes the copy left
as it is.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

SIZE = None  # in FIELDS: the type's own size

# type: the members whose offset and size are compared (SIZE: the type's size).
FIELDS = {
    # ----- scalars whose widths the records build on
    "ULONG": [SIZE], "LONG": [SIZE], "USHORT": [SIZE], "UCHAR": [SIZE], "UINT": [SIZE],
    "WCHAR": [SIZE], "BOOLEAN": [SIZE], "CCHAR": [SIZE], "KIRQL": [SIZE],
    "KPROCESSOR_MODE": [SIZE], "NTSTATUS": [SIZE], "NDIS_STATUS": [SIZE], "NDIS_OID": [SIZE],
    "ACCESS_MASK": [SIZE], "ULONG_PTR": [SIZE], "SIZE_T": [SIZE], "HANDLE": [SIZE],
    "NDIS_HANDLE": [SIZE], "KSPIN_LOCK": [SIZE], "NDIS_MEDIUM": [SIZE],
    "NDIS_PARAMETER_TYPE": [SIZE], "NDIS_INTERFACE_TYPE": [SIZE],
    # ----- basic records
    "LIST_ENTRY": [SIZE, "Flink", "Blink"],
    "LARGE_INTEGER": [SIZE, "u.LowPart", "u.HighPart", "QuadPart"],
    "ULARGE_INTEGER": [SIZE, "u.LowPart", "u.HighPart", "QuadPart"],
    "LUID": [SIZE, "LowPart", "HighPart"],
    "UNICODE_STRING": [SIZE, "Length", "MaximumLength", "Buffer"],
    "ANSI_STRING": [SIZE, "Length", "MaximumLength", "Buffer"],
    "IO_STATUS_BLOCK": [SIZE, "Status", "Pointer", "Information"],
    "MDL": [SIZE, "Next", "Size", "MdlFlags", "Process", "MappedSystemVa", "StartVa",
            "ByteCount", "ByteOffset"],
    "OBJECT_ATTRIBUTES": [SIZE, "Length", "RootDirectory", "ObjectName", "Attributes",
                          "SecurityDescriptor", "SecurityQualityOfService"],
    # ----- requests and devices
    "IO_STACK_LOCATION": [
        SIZE, "MajorFunction", "MinorFunction", "Flags", "Control", "Parameters",
        "Parameters.Create.SecurityContext", "Parameters.Create.Options",
        "Parameters.Create.FileAttributes", "Parameters.Create.ShareAccess",
        "Parameters.Create.EaLength", "Parameters.Read.Length", "Parameters.Read.Key",
        "Parameters.Read.ByteOffset", "Parameters.Write.Length", "Parameters.Write.Key",
        "Parameters.Write.ByteOffset", "Parameters.DeviceIoControl.OutputBufferLength",
        "Parameters.DeviceIoControl.InputBufferLength",
        "Parameters.DeviceIoControl.IoControlCode", "Parameters.DeviceIoControl.Type3InputBuffer",
        "Parameters.Others.Argument1", "Parameters.Others.Argument2",
        "Parameters.Others.Argument3", "Parameters.Others.Argument4", "DeviceObject",
        "FileObject", "CompletionRoutine", "Context"],
    "KAPC": [SIZE, "Type", "Size", "Thread", "ApcListEntry", "KernelRoutine", "NormalRoutine",
             "SystemArgument2", "ApcStateIndex", "ApcMode", "Inserted"],
    "IRP": [
        SIZE, "Type", "Size", "MdlAddress", "Flags", "AssociatedIrp.MasterIrp",
        "AssociatedIrp.IrpCount", "AssociatedIrp.SystemBuffer", "ThreadListEntry", "IoStatus",
        "IoStatus.Status", "IoStatus.Information", "RequestorMode", "PendingReturned",
        "StackCount", "CurrentLocation", "Cancel", "CancelIrql", "ApcEnvironment",
        "AllocationFlags", "UserIosb", "UserEvent", "Overlay",
        "Overlay.AsynchronousParameters.UserApcRoutine",
        "Overlay.AsynchronousParameters.UserApcContext", "Overlay.AllocationSize",
        "CancelRoutine", "UserBuffer", "Tail", "Tail.Overlay.DriverContext",
        "Tail.Overlay.Thread", "Tail.Overlay.AuxiliaryBuffer", "Tail.Overlay.ListEntry",
        "Tail.Overlay.CurrentStackLocation", "Tail.Overlay.PacketType",
        "Tail.Overlay.OriginalFileObject", "Tail.Apc", "Tail.CompletionKey"],
    # Only the head of the device and file objects: the platform makes them, the driver reads
    # a few fields.
    "DEVICE_OBJECT": ["Type", "Size", "ReferenceCount", "DriverObject", "NextDevice",
                      "AttachedDevice", "CurrentIrp", "Timer", "Flags", "Characteristics", "Vpb",
                      "DeviceExtension", "DeviceType", "StackSize"],
    "FILE_OBJECT": ["Type", "Size", "DeviceObject", "Vpb", "FsContext", "FsContext2"],
    "DRIVER_OBJECT": [SIZE, "Type", "Size", "DeviceObject", "Flags", "DriverStart", "DriverSize",
                      "DriverSection", "DriverExtension", "DriverName", "HardwareDatabase",
                      "FastIoDispatch", "DriverInit", "DriverStartIo", "DriverUnload",
                      "MajorFunction"],
    "KDPC": [SIZE, "Type", "Importance", "Number", "DpcListEntry", "DeferredRoutine",
             "DeferredContext", "SystemArgument1", "SystemArgument2", "DpcData"],
    "DISPATCHER_HEADER": [SIZE],
    "KTIMER": [SIZE, "Header", "DueTime", "TimerListEntry", "Dpc", "Processor", "Period"],
    # ----- security
    "SECURITY_DESCRIPTOR": [SIZE, "Revision", "Sbz1", "Control", "Owner", "Group", "Sacl",
                            "Dacl"],
    "ACL": [SIZE, "AclRevision", "Sbz1", "AclSize", "AceCount", "Sbz2"],
    "ACE_HEADER": [SIZE, "AceType", "AceFlags", "AceSize"],
    "ACCESS_ALLOWED_ACE": [SIZE, "Header", "Mask", "SidStart"],
    "SID": [SIZE, "Revision", "SubAuthorityCount", "IdentifierAuthority", "SubAuthority"],
    "SE_EXPORTS": [SIZE] + """
        SeCreateTokenPrivilege SeAssignPrimaryTokenPrivilege SeLockMemoryPrivilege
        SeIncreaseQuotaPrivilege SeUnsolicitedInputPrivilege SeTcbPrivilege SeSecurityPrivilege
        SeTakeOwnershipPrivilege SeLoadDriverPrivilege SeCreatePagefilePrivilege
        SeIncreaseBasePriorityPrivilege SeSystemProfilePrivilege SeSystemtimePrivilege
        SeProfileSingleProcessPrivilege SeCreatePermanentPrivilege SeBackupPrivilege
        SeRestorePrivilege SeShutdownPrivilege SeDebugPrivilege SeAuditPrivilege
        SeSystemEnvironmentPrivilege SeChangeNotifyPrivilege SeRemoteShutdownPrivilege SeNullSid
        SeWorldSid SeLocalSid SeCreatorOwnerSid SeCreatorGroupSid SeNtAuthoritySid SeDialupSid
        SeNetworkSid SeBatchSid SeInteractiveSid SeLocalSystemSid SeAliasAdminsSid
        SeAliasUsersSid SeAliasGuestsSid SeAliasPowerUsersSid SeAliasAccountOpsSid
        SeAliasSystemOpsSid SeAliasPrintOpsSid SeAliasBackupOpsSid SeAuthenticatedUsersSid
        SeRestrictedSid SeAnonymousLogonSid SeUndockPrivilege SeSyncAgentPrivilege
        SeEnableDelegationPrivilege SeLocalServiceSid SeNetworkServiceSid
        SeManageVolumePrivilege SeImpersonatePrivilege SeCreateGlobalPrivilege
        SeTrustedCredManAccessPrivilege SeRelabelPrivilege SeIncreaseWorkingSetPrivilege
        SeTimeZonePrivilege SeCreateSymbolicLinkPrivilege SeIUserSid SeUntrustedMandatorySid
        SeLowMandatorySid SeMediumMandatorySid SeHighMandatorySid SeSystemMandatorySid
        SeOwnerRightsSid""".split(),
    # ----- NDIS
    "NDIS_PACKET_PRIVATE": [SIZE, "PhysicalCount", "TotalLength", "Head", "Tail", "Pool",
                            "Count", "Flags", "ValidCounts", "NdisPacketFlags",
                            "NdisPacketOobOffset"],
    "NDIS_PACKET": [SIZE, "Private", "Private.Head", "Private.ValidCounts", "MiniportReserved",
                    "WrapperReserved", "MiniportReservedEx", "WrapperReservedEx", "MacReserved",
                    "Reserved", "ProtocolReserved"],
    "NDIS50_MINIPORT_CHARACTERISTICS": [SIZE] + [
        "Ndis40Chars.Ndis30Chars." + m for m in """
            MajorNdisVersion MinorNdisVersion Reserved CheckForHangHandler
            DisableInterruptHandler EnableInterruptHandler HaltHandler HandleInterruptHandler
            InitializeHandler ISRHandler QueryInformationHandler ReconfigureHandler
            ResetHandler SendHandler SetInformationHandler TransferDataHandler""".split()] + [
        "Ndis40Chars.ReturnPacketHandler", "Ndis40Chars.SendPacketsHandler",
        "Ndis40Chars.AllocateCompleteHandler", "CoCreateVcHandler", "CoDeleteVcHandler",
        "CoActivateVcHandler", "CoDeactivateVcHandler", "CoSendPacketsHandler",
        "CoRequestHandler"],
    "BINARY_DATA": [SIZE, "Length", "Buffer"],
    "NDIS_CONFIGURATION_PARAMETER": [SIZE, "ParameterType", "ParameterData.IntegerData",
                                     "ParameterData.StringData", "ParameterData.BinaryData"],
    "NDIS_OBJECT_HEADER": [SIZE, "Type", "Revision", "Size"],
    "REFERENCE": [SIZE, "SpinLock", "ReferenceCount", "Closing"],
    "NDIS_TIMER": [SIZE, "Timer", "Dpc"],
    # The part of the block that the DDK declares for miniports: the handlers that its
    # indication macros call lie in it.
    "NDIS_MINIPORT_BLOCK": [SIZE] + """
        Header NextMiniport DriverHandle MiniportAdapterContext MiniportName BindPaths
        OpenQueue ShortRef DeviceContext Padding1 LockAcquired PmodeOpens AssignedProcessor Lock
        MediaRequest Interrupt Flags PnPFlags PacketList FirstPendingPacket ReturnPacketsQueue
        RequestBuffer SetMCastBuffer PrimaryMiniport WrapperContext BusDataContext
        PnPCapabilities Resources WakeUpDpcTimer BaseName SymbolicLinkName CheckForHangSeconds
        CFHangTicks CFHangCurrentTick ResetStatus ResetOpen EthDB NullDB TrDB FddiDB XXXDB
        PacketIndicateHandler SendCompleteHandler SendResourcesHandler ResetCompleteHandler
        MediaType BusNumber BusType AdapterType DeviceObject PhysicalDeviceObject
        NextDeviceObject MapRegisters CallMgrAfList MiniportThread SetInfoBuf SetInfoBufLen
        MaxSendPackets FakeStatus LockHandler pAdapterInstanceName TimerQueue MacOptions
        PendingRequest MaximumLongAddresses MaximumShortAddresses CurrentLookahead
        MaximumLookahead HandleInterruptHandler DisableInterruptHandler EnableInterruptHandler
        SendPacketsHandler DeferredSendHandler EthRxIndicateHandler TrRxIndicateHandler
        FddiRxIndicateHandler EthRxCompleteHandler TrRxCompleteHandler FddiRxCompleteHandler
        StatusHandler StatusCompleteHandler TDCompleteHandler QueryCompleteHandler
        SetCompleteHandler WanSendCompleteHandler WanRcvHandler WanRcvCompleteHandler""".split(),
}

# Each value is stored as this base plus the value, so that none is zero (a compiler may write
# runs of zeros as one directive); ABSENT marks a member that one side lacks.
BASE = 0x40000000
ABSENT = 0x3FFFFFFF

# Copies of platform/include for the second form: (architectures, header, text, replacement,
# field that must then be refused).
DAMAGES = [
    # Two neighbouring one-byte fields trade places.
    (("x64", "x86"), "ntddk.h", "    BOOLEAN volatile Cancel;\n    KIRQL CancelIrql;\n",
     "    KIRQL CancelIrql;\n    BOOLEAN volatile Cancel;\n", "IRP.Cancel"),
    # A handler moves ahead of another.
    (("x64", "x86"), "ndis.h",
     "    NDIS_M_STATUS_HANDLER StatusHandler;\n"
     "    NDIS_M_STS_COMPLETE_HANDLER StatusCompleteHandler;\n",
     "    NDIS_M_STS_COMPLETE_HANDLER StatusCompleteHandler;\n"
     "    NDIS_M_STATUS_HANDLER StatusHandler;\n", "NDIS_MINIPORT_BLOCK.StatusHandler"),
    # A member goes missing.
    (("x64", "x86"), "ntifs.h", "    PSID SeNullSid;\n", "", "SE_EXPORTS.SeNullSid"),
    # Win64's pointer alignment of a parameter is lost.
    (("x64",), "ntddk.h", "            ULONG POINTER_ALIGNMENT IoControlCode;\n",
     "            ULONG IoControlCode;\n",
     "IO_STACK_LOCATION.Parameters.DeviceIoControl.IoControlCode"),
    # Windows' 8-byte alignment of 64-bit members is lost on i386.
    (("x86",), "ntddk.h", "    alignas(8) LONGLONG QuadPart;\n", "    LONGLONG QuadPart;\n",
     "LARGE_INTEGER"),
]


def entries():
    for type_name, members in FIELDS.items():
        for member in members:
            yield type_name, member


def label(type_name, member):
    return type_name if member is SIZE else "%s.%s" % (type_name, member)


def probe_source(emulation):
    """A source file whose array qev_layout holds, for each entry, its offset and size (a
    type's alignment and size)."""
    lines = ["// Made by windows/check_layouts.py.", "#include <stddef.h>"]
    if emulation:
        lines += ["#include <ntifs.h>", "", "#include <ndis.h>"]
    lines.append("")
    values = []
    for index, (type_name, member) in enumerate(entries()):
        if member is SIZE:
            values += ["%du + unsigned(alignof(%s))" % (BASE, type_name),
                       "%du + unsigned(sizeof(%s))" % (BASE, type_name)]
            continue
        # A member that the type lacks makes the specialization drop out, not the probe fail.
        lines += [
            "template <class T, class = void> struct Probe%d {" % index,
            "    static constexpr unsigned offset = %du, size = %du;" % (ABSENT, ABSENT),
            "};",
            "template <class T> struct Probe%d<T, decltype((void)((T*)nullptr)->%s)> {"
            % (index, member),
            "    static constexpr unsigned offset = %du + unsigned(offsetof(T, %s));"
            % (BASE, member),
            "    static constexpr unsigned size = %du + unsigned(sizeof(((T*)nullptr)->%s));"
            % (BASE, member),
            "};",
        ]
        values += ["Probe%d<%s>::offset" % (index, type_name),
                   "Probe%d<%s>::size" % (index, type_name)]
    lines.append('extern "C" __attribute__((used)) const unsigned qev_layout[] = {')
    lines += ["    %s," % value for value in values]
    lines.append("};")
    return "\n".join(lines) + "\n"


def compiled_values(command, source, work, name):
    """Compiles `source` to assembly with `command` (a list ending where the source goes) and
    returns the qev_layout array."""
    path = os.path.join(work, name + ".cpp")
    with open(path, "w", encoding="ascii") as f:
        f.write(source)
    result = subprocess.run(command + ["-S", "-o", "-", path], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("compiling the %s probe failed:\n%s\n%s" % (name, " ".join(command),
                                                             result.stderr[-4000:]))
    values, inside = [], False
    for line in result.stdout.splitlines():
        if re.match(r"^_?qev_layout:", line):
            inside = True
            continue
        if inside:
            m = re.match(r"^\s*\.long\s+(\S+)", line)
            if not m:
                break
            values.append(int(m.group(1), 0))
    expected = 2 * sum(1 for _ in entries())
    if len(values) != expected:
        sys.exit("the %s probe's assembly holds %d values, not %d" % (name, len(values), expected))
    layout = {}
    for i, key in enumerate(entries()):
        pair = values[2 * i:2 * i + 2]
        layout[key] = None if ABSENT in pair else (pair[0] - BASE, pair[1] - BASE)
    return layout


def ddk_command(compile_commands, arch):
    """The Windows build's own command for a driver file, less its source and output."""
    with open(compile_commands, encoding="utf-8") as f:
        commands = json.load(f)
    for entry in commands:
        if entry["file"].replace("\\", "/").endswith("/driver/qevdrvr.cpp"):
            words = entry.get("arguments") or shlex.split(entry["command"])
            break
    else:
        sys.exit("%s has no command for driver/qevdrvr.cpp" % compile_commands)
    kept, skip = [], False
    for word in words:
        if skip:
            skip = False
        elif word in ("-o", "-c", "-MT", "-MF", "-MQ"):
            skip = True
        elif word not in ("-MD", "-MMD") and not word.endswith("qevdrvr.cpp"):
            kept.append(word)
    target = {"x64": "x86_64", "x86": "i686"}[arch]
    if not any(target in word for word in kept):
        sys.exit("the driver's command does not build for %s: %s" % (arch, " ".join(kept)))
    return kept


def host_command(host_cxx, include, arch):
    return [host_cxx, "-std=c++20", "-w", "-I", include] + (["-m32"] if arch == "x86" else [])


def text_of(value):
    return "absent" if value is None else "%d+%d" % value


def compare(args, include, work):
    """(differences, table) of the emulation's headers in `include` against the DDK's."""
    emulation = compiled_values(host_command(args.host_cxx, include, args.arch),
                                probe_source(True), work, "emulation")
    ddk = compiled_values(ddk_command(args.compile_commands, args.arch), probe_source(False),
                          work, "ddk")
    differences, table = [], []
    for key in entries():
        mine, theirs = emulation[key], ddk[key]
        same = mine == theirs
        if key[1] is SIZE:
            shown = ["size %d, aligned %d" % (pair[1], pair[0]) for pair in (mine, theirs)]
        else:
            shown = [text_of(mine), text_of(theirs)]
        table.append("| %s | %s | %s | %s |" % (label(*key), shown[0], shown[1],
                                                "same" if same else "DIFF"))
        if not same:
            differences.append("%s: %s in the emulation, %s in the DDK (%s)"
                               % (label(*key), shown[0], shown[1], args.arch))
    return differences, table


def damaged_copies(args):
    failures = []
    with tempfile.TemporaryDirectory() as work:
        intact = os.path.join(args.damaged_copies, "intact")
        shutil.rmtree(intact, ignore_errors=True)
        shutil.copytree(args.platform_include, intact)
        differences, _ = compare(args, intact, work)
        if differences:
            failures.append("the intact copy is refused: %s" % "; ".join(differences))
        for number, (arches, header, text, replacement, field) in enumerate(DAMAGES):
            if args.arch not in arches:
                continue
            copy = os.path.join(args.damaged_copies, "damaged-%d" % number)
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(args.platform_include, copy)
            path = os.path.join(copy, header)
            with open(path, encoding="ascii") as f:
                content = f.read()
            if content.count(text) != 1:
                failures.append("%s: the text to damage is not in %s once" % (field, header))
                continue
            with open(path, "w", encoding="ascii") as f:
                f.write(content.replace(text, replacement))
            differences, _ = compare(args, copy, work)
            named = [d for d in differences if d.startswith(field + ":")]
            if not named:
                failures.append("%s moved, but the check did not refuse it (it found: %s)"
                                % (field, "; ".join(differences) or "nothing"))
            else:
                print("refused as it must be: %s" % named[0])
    for failure in failures:
        print("FAILED: %s" % failure, file=sys.stderr)
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", required=True, choices=("x64", "x86"))
    parser.add_argument("--host-cxx", required=True)
    parser.add_argument("--platform-include", required=True)
    parser.add_argument("--compile-commands", required=True)
    parser.add_argument("--out", help="where the table of every field goes")
    parser.add_argument("--damaged-copies", metavar="DIR",
                        help="check the check on damaged copies of the headers, made in DIR")
    args = parser.parse_args()

    if args.damaged_copies:
        return damaged_copies(args)
    with tempfile.TemporaryDirectory() as work:
        differences, table = compare(args, args.platform_include, work)
    if args.out:
        with open(args.out, "w", encoding="ascii") as f:
            f.write("# Layouts: the emulation (Linux %s) against the DDK (%s)\n\n"
                    "Offset+size in bytes; made by windows/check_layouts.py.\n\n"
                    "| field | emulation | DDK | |\n|---|---|---|---|\n"
                    % ("x86-64" if args.arch == "x64" else "i386", args.arch))
            f.write("\n".join(table) + "\n")
    if differences:
        for difference in differences:
            print("layout differs: %s" % difference, file=sys.stderr)
        # Nothing half-written stays behind to count as checked.
        if args.out:
            os.remove(args.out)
        return 1
    print("%d fields lie where the DDK puts them (%s)" % (len(table), args.arch))
    return 0


if __name__ == "__main__":
    sys.exit(main())
