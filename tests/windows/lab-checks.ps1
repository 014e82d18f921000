# The checks a lab runs on real 64-bit Windows with a Mirel board: what
# Wine cannot show (its WinUSB is stubs). Run it from an elevated
# PowerShell in the installed folder (or with mirel-flash on the PATH):
#
#   powershell -ExecutionPolicy Bypass -File lab-checks.ps1 -Image board.dfu -Serial 4242
#
# It asks for the board to be plugged, replugged and pulled where a check
# needs it, prints PASS or FAIL for each check, and exits with the number
# that failed.
param(
    [Parameter(Mandatory = $true)][string]$Image,
    [int]$Serial = 4242,
    [string]$Inf = (Join-Path $PSScriptRoot 'mirel-winusb.inf'),
    [string]$Flash = 'mirel-flash'
)

$script:failed = 0
function Check([string]$name, [bool]$ok, [string]$detail) {
    if ($ok) { Write-Host "PASS  $name" }
    else { Write-Host "FAIL  $name : $detail"; $script:failed++ }
}
function Run([string[]]$arguments) {
    $out = & $Flash @arguments 2>&1 | Out-String
    return @{ Status = $LASTEXITCODE; Text = $out }
}
function Ask([string]$what) { Read-Host "$what, then press Enter" | Out-Null }

Ask 'Plug in the board (in bootloader mode), with no driver installed yet'
$r = Run @('list')
Check 'without a driver, list names the INF' ($r.Text -match 'mirel-winusb\.inf') $r.Text

$out = pnputil /add-driver $Inf /install | Out-String
Check 'driver install (pnputil)' ($LASTEXITCODE -eq 0 -or $LASTEXITCODE -eq 3010) $out
$device = Get-PnpDevice -PresentOnly | Where-Object { $_.InstanceId -like 'USB\VID_1781&PID_0B40*' }
Check 'the board is bound to WinUSB' ($device -and $device.Status -eq 'OK' -and
    (Get-PnpDeviceProperty -InstanceId $device.InstanceId -KeyName 'DEVPKEY_Device_Service').Data -eq 'WinUSB') "$device"

$r = Run @('list')
Check 'list shows one device' ($r.Status -eq 0 -and ($r.Text.Trim() -split "`n").Count -eq 1) $r.Text
$r = Run @('info')
Check 'info' ($r.Status -eq 0) $r.Text

$r = Run @('update', $Image)
Check 'update' ($r.Status -eq 0) $r.Text
$r = Run @('--json', 'inspect', $Image)
Check 'inspect of the image' ($r.Status -eq 0) $r.Text

$r = Run @('set-serial', "$Serial")
Check 'set-serial' ($r.Status -eq 0) $r.Text
$r = Run @('--json', 'info')
Check 'info reads the new serial back' ($r.Status -eq 0 -and $r.Text -match "`"serial`":\s*$Serial\b") $r.Text

Write-Host 'Station: the board is programmed, then pull it out and plug it in again when asked.'
$station = Start-Process -FilePath $Flash -ArgumentList @('--count', '2', 'station', $Image) -NoNewWindow -PassThru
Ask 'Wait for the first result line, pull the board out and plug it in again'
$station.WaitForExit()
Check 'station with a replug programs twice' ($station.ExitCode -eq 0) "exit $($station.ExitCode)"

Write-Host 'Unplug mid-run: pull the board out while the gauge moves.'
$r = Run @('update', $Image)
Check 'a board pulled mid-run fails the run (74)' ($r.Status -eq 74) $r.Text
Ask 'Plug the board in again'
$r = Run @('update', $Image)
Check 'the board takes an update after the pulled run' ($r.Status -eq 0) $r.Text

Write-Host "$script:failed check(s) failed"
exit $script:failed
