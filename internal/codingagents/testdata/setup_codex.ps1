# Connects Codex CLI on this machine to Quav Halyx.
#
# This script carries only a short-lived, single-use enrollment code. Redeeming it
# mints this machine's own inference-only credential. Setup only adds files under
# ~/.halyx-agents.
Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
[Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12

$HalyxBaseUrl = 'http://box.tail.ts.net:3939'
$HalyxModel = 'coder ''x'''
$HalyxCode = 'quav_halyx_agent_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG'
$HalyxHome = $HOME
$HalyxAgentsDir = Join-Path $HalyxHome '.halyx-agents'

if ($HalyxBaseUrl -like 'http://*' -and -not ($HalyxBaseUrl -like 'http://localhost*' -or $HalyxBaseUrl -like 'http://127.*')) {
  Write-Warning "$HalyxBaseUrl is plain HTTP on a non-local host: the new credential and all agent traffic would cross the network unencrypted. Prefer a Tailscale or HTTPS address."
}

$machine = ($env:COMPUTERNAME -replace '[^A-Za-z0-9._-]', '')
if ($machine.Length -gt 64) { $machine = $machine.Substring(0, 64) }
if (-not $machine) { $machine = 'unknown' }

Write-Host 'Registering this machine with Quav Halyx...'
try {
  $reply = Invoke-RestMethod -Method Post -Uri "$HalyxBaseUrl/v1/coding-agents/enrollments/redeem" -ContentType 'application/json' -Body (@{ code = $HalyxCode; machineName = $machine } | ConvertTo-Json)
} catch {
  throw 'Enrollment failed. The code may be expired or already used - generate a fresh command in the app.'
}
$token = $reply.halyxToken
if (-not $token) { throw 'Enrollment did not return a credential. Generate a fresh command in the app and retry.' }
$homeForward = $HalyxHome -replace '\\', '/'

function Write-HalyxFile([string]$Relative, [string]$Encoded) {
  $target = Join-Path $HalyxHome $Relative
  $dir = Split-Path -Parent $target
  New-Item -ItemType Directory -Force -Path $dir | Out-Null
  if (Test-Path -LiteralPath $target) {
    $backup = "$target.backup." + (Get-Date -Format 'yyyyMMddHHmmss')
    Copy-Item -LiteralPath $target -Destination $backup
    Write-Host "Backed up $target to $backup"
  }
  $content = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String($Encoded))
  $content = $content.Replace('__HALYX_TOKEN__', $token).Replace('__HALYX_HOME__', $homeForward)
  if ($content.EndsWith("`n")) { $content = $content.Substring(0, $content.Length - 1) }
  [IO.File]::WriteAllText($target, $content)
  Write-Host "Wrote $target"
}

function Save-HalyxCatalog([string]$Target) {
  Invoke-WebRequest -UseBasicParsing -Uri "$HalyxBaseUrl/v1/coding-agents/codex/catalog.json" -Headers @{ Authorization = "Bearer $token" } -OutFile $Target
}

function Write-HalyxRefresh([string]$Dir) {
  $quotedBase = "'" + $HalyxBaseUrl.Replace("'", "''") + "'"
  $quotedToken = "'" + $token.Replace("'", "''") + "'"
  $quotedTarget = "'" + (Join-Path $Dir 'catalog.json').Replace("'", "''") + "'"
  $lines = @(
    '# Fetches the Quav Halyx model catalogue again, after models changed.',
    "`$HalyxBaseUrl = $quotedBase",
    "`$HalyxToken = $quotedToken",
    "Invoke-WebRequest -UseBasicParsing -Uri `"`$HalyxBaseUrl/v1/coding-agents/codex/catalog.json`" -Headers @{ Authorization = `"Bearer `$HalyxToken`" } -OutFile $quotedTarget"
  )
  [IO.File]::WriteAllText((Join-Path $Dir 'refresh-catalog.ps1'), ($lines -join "`r`n"))
}

function Test-HalyxResponses([string]$Hint) {
  try {
    Invoke-RestMethod -Method Post -Uri "$HalyxBaseUrl/v1/responses" -Headers @{ Authorization = "Bearer $token" } -ContentType 'application/json' -Body (@{ model = $HalyxModel; input = 'Say OK'; store = $false; stream = $false } | ConvertTo-Json) | Out-Null
    Write-Host '    Responses API works.'
  } catch {
    Write-Warning "The test request failed; the model may still be loading. $Hint"
  }
}

Write-HalyxFile '.halyx-agents/codex/config.toml' 'bW9kZWxfY2F0YWxvZ19qc29uID0gIl9fSEFMWVhfSE9NRV9fLy5oYWx5eC1hZ2VudHMvY29kZXgvY2F0YWxvZy5qc29uIgptb2RlbF9wcm92aWRlciA9ICJoYWx5eCIKbW9kZWwgPSAiY29kZXIgJ3gnIgoKW21vZGVsX3Byb3ZpZGVycy5oYWx5eF0KbmFtZSA9ICJRdWF2IEhhbHl4IgpiYXNlX3VybCA9ICJodHRwOi8vYm94LnRhaWwudHMubmV0OjM5MzkvdjEiCndpcmVfYXBpID0gInJlc3BvbnNlcyIKZW52X2tleSA9ICJIQUxZWF9BUElfS0VZIgpzdHJlYW1faWRsZV90aW1lb3V0X21zID0gOTAwMDAwCg=='
Write-HalyxFile '.halyx-agents/codex/halyx-token' 'X19IQUxZWF9UT0tFTl9fCg=='

$bin = Join-Path $HalyxAgentsDir 'bin'
New-Item -ItemType Directory -Force -Path $bin | Out-Null
[IO.File]::WriteAllText((Join-Path $bin 'codex-halyx.cmd'), "@echo off`r`nset `"CODEX_HOME=%USERPROFILE%\.halyx-agents\codex`"`r`nset /p HALYX_API_KEY=<`"%CODEX_HOME%\halyx-token`"`r`ncodex %*`r`n")
Write-Host "Wrote $bin\codex-halyx.cmd"

$codexDir = Join-Path $HalyxAgentsDir 'codex'
Save-HalyxCatalog (Join-Path $codexDir 'catalog.json')
Write-HalyxRefresh $codexDir

Write-Host 'Testing the Responses API...'
Test-HalyxResponses "Try: codex-halyx exec --skip-git-repo-check 'Say OK'"

Write-Host ''
Write-Host "Done. Run Codex through Quav Halyx with: $bin\codex-halyx.cmd"
Write-Host "Add $bin to your PATH to run it as codex-halyx."
Write-Host 'Every Responses-capable model of this runtime is in the model picker.'
Write-Host "When models change, run $codexDir\refresh-catalog.ps1"
