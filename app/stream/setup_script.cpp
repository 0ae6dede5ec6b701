// The streaming set-up script: run by an elevated Windows PowerShell from
// its text alone (never from a file a user could change). Its first line,
// added by the app, sets $J8Args to the Base64 of the SetupArgs JSON.
#include "app/stream/stream_setup.hpp"

namespace j8::app::stream {

std::string_view setup_script_text() {
  return R"PS1(
$ErrorActionPreference = 'Stop'
$U8 = New-Object Text.UTF8Encoding($false)
$R = @{ nonce = ''; code = 0; reason = ''; holders = @(); log = '' }
$Work = $null
function Done([int]$Code, [string]$Reason) {
  $R.code = $Code
  $R.reason = $Reason
  if ($Work) {
    try {
      $json = $R | ConvertTo-Json -Compress -Depth 4
      [IO.File]::WriteAllText("$Work\result.json", $json, $U8)
    } catch { }
  }
  exit $Code
}
function Locked([string]$Path, [bool]$UsersRead) {
  if (Test-Path -PSPath $Path) { throw "exists: $Path" }
  ni -ItemType Directory $Path >$null
  $acl = New-Object Security.AccessControl.DirectorySecurity
  $acl.SetAccessRuleProtection($true, $false)
  $grants = @(@('S-1-5-32-544', 'FullControl'), @('S-1-5-18', 'FullControl'))
  if ($UsersRead) { $grants += ,@('S-1-5-32-545', 'ReadAndExecute') }
  foreach ($g in $grants) {
    $id = New-Object Security.Principal.SecurityIdentifier($g[0])
    $acl.AddAccessRule((New-Object Security.AccessControl.FileSystemAccessRule($id, $g[1], 'ContainerInherit,ObjectInherit', 'None', 'Allow')))
  }
  Set-Acl -PSPath $Path -AclObject $acl
}
function Sha([string]$File) { (Get-FileHash -PSPath $File -Algorithm SHA256).Hash.ToLowerInvariant() }
function TreeHash([string]$Root, [string[]]$Names) {
  $lines = New-Object Collections.Generic.List[string]
  foreach ($n in $Names) {
    $p = Join-Path $Root $n
    $files = if (Test-Path -PSPath $p -PathType Container) { gci -PSPath $p -Recurse -Force -File } else { gi -PSPath $p -Force }
    foreach ($f in $files) {
      $key = $f.FullName.Substring($Root.Length).TrimStart('\').Replace('\', '/')
      $lines.Add($key)
    }
  }
  $keys = $lines.ToArray()
  [Array]::Sort($keys, [StringComparer]::Ordinal)
  $text = New-Object Text.StringBuilder
  foreach ($k in $keys) { [void]$text.Append((Sha (Join-Path $Root $k.Replace('/', '\'))) + '  ' + $k + "`n") }
  $sha = [Security.Cryptography.SHA256]::Create()
  $bytes = $sha.ComputeHash([Text.Encoding]::UTF8.GetBytes($text.ToString()))
  ([BitConverter]::ToString($bytes) -replace '-', '').ToLowerInvariant()
}
function Installer([string[]]$Mode, [string]$Log) {
  $ps = "$env:SystemRoot\System32\WindowsPowerShell\v1.0\powershell.exe"
  $argv = @('-NoProfile', '-NonInteractive', '-ExecutionPolicy', 'Bypass', '-File', $InstallerCopy, '-Dist', $DistCopy, '-Svc', $SvcCopy, '-Manifest', $Manifest) + $Mode
  & $ps @argv *> $Log
  $LASTEXITCODE
}
try {
# 1. The arguments.
$A = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String($J8Args)) | ConvertFrom-Json
$R.nonce = $A.nonce
# 2. Input checks; no work folder yet, so no result file.
$hex64 = '^[0-9A-Fa-f]{64}$'
if ($A.nonce -cnotmatch '^[0-9A-Fa-f]{32}$') { exit 10 }
foreach ($d in @($A.dist, $A.svc, $A.installer)) { if ([string]$d -cnotmatch $hex64) { exit 10 } }
if ($A.distName -cnotmatch '^j8-stream-host-[0-9A-Za-z._-]+-windows-x86_64$') { exit 10 }
$Account = $null
if ($null -ne $A.account) {
  $Account = $A.account
  if ($Account -cnotmatch '\A[A-Za-z0-9._-]{1,128}\z') { exit 10 }
}
if (-not (Test-Path -PSPath ($A.kitDir) -PathType Container)) { exit 10 }
$Kit = $A.kitDir
# 3. The work folder.
$Folder = "$env:ProgramData\j8-setup-$($A.nonce)"
try { Locked $Folder $true } catch { exit 11 }
$Work = $Folder
# 4. Flag-only mode: the installed service is exactly this build's.
$FlagOnly = $false
if ($A.flagOnly -eq $true -and $Account) {
  $svc = Get-CimInstance Win32_Service -Filter "Name='J8StreamHost'" -EA 0
  $prog = "$env:ProgramFiles\V8 Edavid Ariz\j8-stream-host-svc.exe"
  if ($svc -and $svc.StartName -eq 'LocalSystem' -and $svc.PathName -ceq ('"' + $prog + '" service') -and (Test-Path -PSPath $prog -PathType Leaf) -and ((Sha $prog) -eq $A.svc)) {
    $FlagOnly = $true
  }
}
if (-not $FlagOnly) {
  # 5.1 The daemon's login task runs j8.exe.
  $task = Get-ScheduledTask -TaskName 'J8 Daemon' -EA 0
  if (-not $task) { Done 5 'J8 is not set up on this computer yet.' }
  $Daemon = [Environment]::ExpandEnvironmentVariables(([string]$task.Actions[0].Execute).Trim('"'))
  if (-not (Test-Path -PSPath $Daemon -PathType Leaf) -or ([IO.Path]::GetFileName($Daemon) -ine 'j8.exe')) { Done 5 'J8 is not set up on this computer yet.' }
  # 5.2 Programs on the streaming ports, the streaming host itself left out.
  $held = @()
  foreach ($c in @(Get-NetTCPConnection -State Listen -EA 0 | ? { @(47984, 47989, 48010) -contains $_.LocalPort })) {
    $p = Get-Process -Id $c.OwningProcess -EA 0
    $name = if ($p) { $p.ProcessName } else { 'pid ' + $c.OwningProcess }
    if ($name -ine 'j8-stream-host') { $held += [ordered]@{ port = [int]$c.LocalPort; process = $name } }
  }
  if ($held.Count -gt 0) { $R.holders = $held; Done 2 'Another program is using a streaming port.' }
  # 5.3 The default route.
  $best = $null
  foreach ($r in @(Get-NetRoute -DestinationPrefix '0.0.0.0/0' -EA 0)) {
    $if = Get-NetIPInterface -InterfaceIndex $r.ifIndex -AddressFamily IPv4 -EA 0
    if (-not $if) { continue }
    $m = $r.RouteMetric + $if.InterfaceMetric
    if (-not $best -or $m -lt $best.m) { $best = @{ m = $m; index = $r.ifIndex } }
  }
  if (-not $best) { Done 3 'This computer is not connected to a network.' }
  # 5.4 One private address and no public one.
  $private = 0; $public = 0
  foreach ($ip in @(Get-NetIPAddress -InterfaceIndex $best.index -AddressFamily IPv4 -EA 0)) {
    $a = $ip.IPAddress
    if ($a -match '^10\.' -or $a -match '^192\.168\.' -or $a -match '^172\.(1[6-9]|2[0-9]|3[01])\.') { $private++ }
    elseif ($a -notmatch '^169\.254\.' -and $a -notmatch '^127\.') { $public++ }
  }
  if ($private -ne 1 -or $public -ne 0) { Done 3 'This computer is not on a home network (it needs one private address on the connection it uses).' }
  # 5.5 The network category.
  $profile = @(Get-NetConnectionProfile -InterfaceIndex $best.index)[0]
  if ($profile.NetworkCategory -eq 'DomainAuthenticated') { Done 3 'This is a work network, which J8 does not change.' }
  # 6. The streaming files, copied into folders only administrators can
  # write, and checked there: the installer, the distribution and the
  # service program that are run are the checked copies.
  $Inst = "$Work\installer"; Locked $Inst $false
  $ManDir = "$Work\manifest"; Locked $ManDir $false
  $LogDir = "$Work\log"; Locked $LogDir $false
  $Copy = "$Work\kit"; Locked $Copy $false
  if (@(gci -PSPath $Kit -Recurse -Force | ? { $_.Attributes -band 1024 }).Count -gt 0) {
    Done 4 'The streaming files in this copy of J8 Remote contain a link. Reinstall J8 Remote.'
  }
  cpi -PSPath "$Kit\install-windows.ps1" -Destination $Inst
  cpi -PSPath "$Kit\windows" -Destination $Inst -Recurse
  ni -ItemType Directory "$Copy\dist" >$null
  cpi -PSPath "$Kit\dist\$($A.distName)" -Destination "$Copy\dist" -Recurse
  cpi -PSPath "$Kit\j8-stream-host-svc.exe" -Destination $Copy
  $InstallerCopy = "$Inst\install-windows.ps1"
  $DistCopy = Join-Path "$Copy\dist" $A.distName
  $SvcCopy = "$Copy\j8-stream-host-svc.exe"
  $notOurs = 'The streaming files in this copy of J8 Remote are not the ones it was built with. Reinstall J8 Remote.'
  if ((TreeHash $Inst @('install-windows.ps1', 'windows')) -ne $A.installer) { Done 4 $notOurs }
  if ((TreeHash "$Copy\dist" @($A.distName)) -ne $A.dist) { Done 4 $notOurs }
  if ((Sha $SvcCopy) -ne $A.svc) { Done 4 $notOurs }
  $Manifest = "$ManDir\kit-hashes.txt"
  [IO.File]::WriteAllText($Manifest, "DistSha256=$($A.dist)`r`nSvcSha256=$($A.svc)`r`n", $U8)
  if ((Installer @('-VerifyOnly') "$LogDir\verify.log") -ne 0) { Done 4 $notOurs }
  # 7. The network profile.
  if ($profile.NetworkCategory -ne 'Private') { Set-NetConnectionProfile -InterfaceIndex $best.index -NetworkCategory Private }
  # 8. The firewall.
  try {
    foreach ($rule in @(@{ n = 'Z8 Idadar (home network)'; p = 'TCP'; ports = @('7316', '7317') }, @{ n = 'J8 Discovery (home network)'; p = 'UDP'; ports = @('5353') })) {
      Get-NetFirewallRule -DisplayName $rule.n -EA 0 | Remove-NetFirewallRule
      New-NetFirewallRule -DisplayName $rule.n -Direction Inbound -Action Allow -Profile Private -RemoteAddress LocalSubnet -Protocol $rule.p -LocalPort $rule.ports -Program $Daemon >$null
    }
  } catch { Done 6 'Windows would not add the firewall rules J8 needs.' }
  # 9. The install.
  $InstallLog = "$LogDir\install.log"
  $code = Installer @('-BindMode', 'direct') $InstallLog
  if ($code -ne 0) { $R.log = $InstallLog; Done 7 ('Installing V8 Edavid Ariz did not finish (code ' + $code + ').') }
}
# 10. The stream-enabled flag, private like the rest of the service's data.
if ($Account) {
  $FlagDir = "$env:ProgramData\J8\stream-host"
  $dir = gi -PSPath $FlagDir -Force -EA 0
  if (-not $dir -or -not $dir.PSIsContainer -or ($dir.Attributes -band 1024)) { Done 12 'J8 Remote could not save the streaming approval setting.' }
  $Flag = "$FlagDir\stream-enabled.flag"
  try {
    if (Test-Path -PSPath $Flag) { ri -PSPath $Flag -Force }
    [IO.File]::WriteAllText($Flag, "j8-stream-enabled v1 account=$Account`n", $U8)
  } catch { Done 12 'J8 Remote could not save the streaming approval setting.' }
  $icacls = "$env:SystemRoot\System32\icacls.exe"
  $private = $true
  & $icacls $Flag /inheritance:r /grant:r '*S-1-5-18:F' '*S-1-5-32-544:F' >$null
  if ($LASTEXITCODE -ne 0) { $private = $false }
  & $icacls $Flag /setowner '*S-1-5-32-544' /C /Q >$null
  if ($LASTEXITCODE -ne 0) { $private = $false }
  if ($private) {
    $acl = Get-Acl -PSPath $Flag
    $ok = @('S-1-5-18', 'S-1-5-32-544')
    $owner = (New-Object Security.Principal.NTAccount($acl.Owner)).Translate([Security.Principal.SecurityIdentifier]).Value
    if ($ok -notcontains $owner -or -not $acl.AreAccessRulesProtected) { $private = $false }
    foreach ($e in $acl.GetAccessRules($true, $true, [Security.Principal.SecurityIdentifier])) {
      if ($ok -notcontains $e.IdentityReference.Value -or $e.IsInherited) { $private = $false }
    }
  }
  if (-not $private) { ri -PSPath $Flag -Force -EA 0; Done 13 'J8 Remote could not make the streaming approval setting private.' }
}
# 11. The restart.
if (-not $FlagOnly) {
  try { Stop-ScheduledTask -TaskName 'J8 Daemon' } catch { }
  Start-Sleep -Seconds 2
  try { Start-ScheduledTask -TaskName 'J8 Daemon' } catch { Done 8 'J8 could not be restarted. Restart your computer, or sign out and in.' }
}
# 12. Clean up the checked copies.
foreach ($n in @('installer', 'manifest', 'log', 'kit')) { ri -PSPath "$Work\$n" -Recurse -Force -EA 0 }
Done 0 ''
} catch {
  if ($Work) { Done 9 'Something unexpected stopped streaming from being turned on.' }
  exit 9
}
)PS1";
}

}  // namespace j8::app::stream
