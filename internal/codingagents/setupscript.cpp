// The setup scripts an agent's machine runs: redeem the code, write the
// agent's files (embedded as base64, so no file content can end the
// embedding or be read as script), add the wrapper command, fetch the Codex
// catalogue and send one test request. Every value from outside is quoted
// for the script's shell.
#include <boost/json/serialize.hpp>

#include "internal/base64/base64.h"
#include "internal/codingagents/codingagents.h"
#include "internal/shellquote/shellquote.h"

namespace halyx::codingagents {

namespace {

struct scriptFile {
  std::string targetShell;  // "$HOME/..."
  std::string targetRelPS;  // a PowerShell literal of the path below the home folder
  std::string mode;
  std::string content;      // base64 of the content, ending with a line feed
};

std::vector<scriptFile> script_files(const SetupScriptParams& p) {
  std::vector<scriptFile> out;
  for (auto& f : ConfigFiles(RenderParams{.Agent = p.enrollment.Agent,
                                          .BaseURL = p.BaseURL,
                                          .Token = std::string(tokenPlaceholder),
                                          .ModelName = p.enrollment.ModelName,
                                          .ContextLength = p.enrollment.ContextLength})) {
    std::string content = f.Content;
    if (!content.ends_with('\n')) content += '\n';
    std::string shell = f.Path;
    if (auto at = shell.find('~'); at != std::string::npos) shell.replace(at, 1, "$HOME");
    std::string rel = f.Path.starts_with("~/") ? f.Path.substr(2) : f.Path;
    out.push_back(scriptFile{shell, powerShellQuote(rel), f.Mode, base64::encode(content)});
  }
  return out;
}

std::string display_name(std::string_view agent) {
  const Definition* d = Find(agent);
  return d ? std::string(d->DisplayName) : std::string(agent);
}

// The model name as a JSON string, for request bodies the scripts send.
std::string model_json(const SetupScriptParams& p) {
  return boost::json::serialize(boost::json::value(boost::json::string(p.enrollment.ModelName)));
}

// What the script is and what it may change; "#" starts a comment in both shells.
std::string comment_head(std::string_view agent) {
  std::string s = "# Connects " + display_name(agent) + " on this machine to Quav Halyx.\n";
  s += "#\n";
  s += "# This script carries only a short-lived, single-use enrollment code. Redeeming it\n";
  s += "# mints this machine's own inference-only credential. Setup only adds files under\n";
  s += agent == "codex-app" ? "# ~/.halyx-agents, except ~/.codex/config.toml, whose existing copy is backed up first.\n"
                            : "# ~/.halyx-agents.\n";
  return s;
}

}  // namespace

std::string powerShellQuote(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    out += ch;
    if (ch == '\'') out += '\'';
  }
  out += "'";
  return out;
}

std::string RenderSetupScript(const SetupScriptParams& p) {
  const std::string& agent = p.enrollment.Agent;
  std::string s;
  s += "#!/usr/bin/env bash\n";
  s += comment_head(agent);
  s += "set -euo pipefail\n\n";
  s += "HALYX_BASE_URL=" + shellquote::Arg(p.BaseURL) + "\n";
  s += "HALYX_MODEL=" + shellquote::Arg(p.enrollment.ModelName) + "\n";
  s += "HALYX_MODEL_JSON=" + shellquote::Arg(model_json(p)) + "\n";
  s += "HALYX_CODE=" + shellquote::Arg(p.Code) + "\n";
  s += "HALYX_AGENTS_DIR=\"$HOME/.halyx-agents\"\n\n";
  s += R"SH(case "$HALYX_BASE_URL" in
  https://*) ;;
  http://localhost:* | http://localhost/* | http://127.* | http://\[::1\]*) ;;
  *)
    echo "Warning: $HALYX_BASE_URL is plain HTTP on a non-local host: the new credential and all agent traffic" >&2
    echo "would cross the network unencrypted. Prefer a Tailscale or HTTPS address." >&2
    ;;
esac

machine="$(hostname -s 2>/dev/null || true)"
if [ -z "$machine" ]; then machine="$(hostname 2>/dev/null || true)"; fi
machine="$(printf '%s' "$machine" | LC_ALL=C tr -cd 'A-Za-z0-9._-' | cut -c1-64)"
if [ -z "$machine" ]; then machine="unknown"; fi

echo "==> Registering this machine with Quav Halyx…"
if ! reply="$(curl -fsS -X POST -H 'Content-Type: application/json' \
  --data "{\"code\":\"$HALYX_CODE\",\"machineName\":\"$machine\"}" \
  "$HALYX_BASE_URL/v1/coding-agents/enrollments/redeem")"; then
  echo "Enrollment failed. The code may be expired or already used — generate a fresh command in the app." >&2
  exit 1
fi
token="$(printf '%s' "$reply" | sed -n 's/.*"halyxToken":"\([^"]*\)".*/\1/p')"
if [ -z "$token" ]; then
  echo "Enrollment did not return a credential. Generate a fresh command in the app and retry." >&2
  exit 1
fi

halyx_write_file() {
  local target="$1" mode="$2" content backup
  content="$(printf '%s' "$3" | base64 -d)"
  mkdir -p "$(dirname "$target")"
  if [ -e "$target" ]; then
    backup="$target.backup.$(date +%Y%m%d%H%M%S)"
    cp -p "$target" "$backup"
    echo "==> Backed up $target to $backup"
  fi
  content="${content//__HALYX_TOKEN__/"$token"}"
  content="${content//__HALYX_HOME__/"$HOME"}"
  (umask 077 && printf '%s\n' "$content" >"$target")
  chmod "$mode" "$target"
  echo "==> Wrote $target"
}

halyx_fetch_catalog() {
  curl -fsS -H "Authorization: Bearer $token" "$HALYX_BASE_URL/v1/coding-agents/codex/catalog.json" -o "$1"
}

halyx_write_refresh() {
  local dir="$1"
  (
    umask 077
    {
      echo '#!/usr/bin/env bash'
      echo '# Fetches the Quav Halyx model catalogue again, after models changed.'
      echo 'set -euo pipefail'
      printf 'HALYX_BASE_URL=%q\n' "$HALYX_BASE_URL"
      printf 'HALYX_TOKEN=%q\n' "$token"
      printf 'curl -fsS -H "Authorization: Bearer $HALYX_TOKEN" "$HALYX_BASE_URL/v1/coding-agents/codex/catalog.json" -o %q\n' "$dir/catalog.json"
    } >"$dir/refresh-catalog.sh"
  )
  chmod 0700 "$dir/refresh-catalog.sh"
}

halyx_responses_test() {
  if curl -fsS --max-time 300 -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "{\"model\":$HALYX_MODEL_JSON,\"input\":\"Say OK\",\"store\":false,\"stream\":false}" \
    "$HALYX_BASE_URL/v1/responses" >/dev/null 2>&1; then
    echo "    Responses API works."
  else
    echo "Warning: the test request failed; the model may still be loading. $1" >&2
  fi
}

)SH";
  for (const auto& f : script_files(p)) {
    s += "halyx_write_file \"" + f.targetShell + "\" " + f.mode + " '" + f.content + "'\n";
  }
  s += "\n";
  if (agent == "claude-code") {
    s += R"SH(mkdir -p "$HALYX_AGENTS_DIR/bin"
cat >"$HALYX_AGENTS_DIR/bin/claude-halyx" <<'WRAPPER'
#!/usr/bin/env bash
exec claude --settings "$HOME/.halyx-agents/claude-code/settings.json" "$@"
WRAPPER
chmod 0755 "$HALYX_AGENTS_DIR/bin/claude-halyx"
echo "==> Wrote $HALYX_AGENTS_DIR/bin/claude-halyx"

echo "==> Testing tool calling…"
if reply="$(curl -fsS --max-time 300 -X POST -H "x-api-key: $token" -H 'Content-Type: application/json' \
  -H 'anthropic-version: 2023-06-01' \
  --data "{\"model\":$HALYX_MODEL_JSON,\"max_tokens\":200,\"tools\":[{\"name\":\"read_file\",\"description\":\"Read a file\",\"input_schema\":{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\"}},\"required\":[\"path\"]}}],\"messages\":[{\"role\":\"user\",\"content\":\"Use the read_file tool to read inventory.py\"}]}" \
  "$HALYX_BASE_URL/v1/messages" 2>/dev/null)"; then
  case "$reply" in
    *tool_use*) echo "    Tool calling works." ;;
    *) echo "Warning: the model answered without a tool_use block: its tool-call format is likely not recognised by the runtime, so Claude Code would run without tools. Pick a different model." >&2 ;;
  esac
else
  echo "Warning: the test request failed; the model may still be loading. Try: claude-halyx -p 'Say OK'" >&2
fi

echo
echo "Model: $HALYX_MODEL"
echo "Done. Run Claude Code through Quav Halyx with: $HALYX_AGENTS_DIR/bin/claude-halyx"
echo "Add $HALYX_AGENTS_DIR/bin to your PATH to run it as claude-halyx."
echo "An existing Claude login can override these settings through inherited environment variables;"
echo "if it does, start the wrapper from a fresh shell."
)SH";
  } else if (agent == "codex") {
    s += R"SH(mkdir -p "$HALYX_AGENTS_DIR/bin"
cat >"$HALYX_AGENTS_DIR/bin/codex-halyx" <<'WRAPPER'
#!/usr/bin/env bash
export CODEX_HOME="$HOME/.halyx-agents/codex"
HALYX_API_KEY="$(cat "$CODEX_HOME/halyx-token")"
export HALYX_API_KEY
exec codex "$@"
WRAPPER
chmod 0755 "$HALYX_AGENTS_DIR/bin/codex-halyx"
echo "==> Wrote $HALYX_AGENTS_DIR/bin/codex-halyx"

halyx_fetch_catalog "$HALYX_AGENTS_DIR/codex/catalog.json"
echo "==> Wrote $HALYX_AGENTS_DIR/codex/catalog.json"
halyx_write_refresh "$HALYX_AGENTS_DIR/codex"
echo "==> Wrote $HALYX_AGENTS_DIR/codex/refresh-catalog.sh"

echo "==> Testing the Responses API…"
halyx_responses_test "Try: codex-halyx exec --skip-git-repo-check 'Say OK'"

echo
echo "Model: $HALYX_MODEL"
echo "Done. Run Codex through Quav Halyx with: $HALYX_AGENTS_DIR/bin/codex-halyx"
echo "Add $HALYX_AGENTS_DIR/bin to your PATH to run it as codex-halyx."
echo "Every Responses-capable model of this runtime is in the model picker."
echo "When models change, run $HALYX_AGENTS_DIR/codex/refresh-catalog.sh"
)SH";
  } else {
    s += R"SH(mkdir -p "$HALYX_AGENTS_DIR/codex-app"
halyx_fetch_catalog "$HALYX_AGENTS_DIR/codex-app/catalog.json"
echo "==> Wrote $HALYX_AGENTS_DIR/codex-app/catalog.json"
halyx_write_refresh "$HALYX_AGENTS_DIR/codex-app"
echo "==> Wrote $HALYX_AGENTS_DIR/codex-app/refresh-catalog.sh"

echo "==> Testing the Responses API…"
halyx_responses_test ""

echo
echo "Model: $HALYX_MODEL"
echo "Done. Restart the ChatGPT app to load the Quav Halyx provider and models."
echo "While it uses this runtime, OpenAI's own models are not in its picker; to switch back,"
echo "restore the configuration backup printed above and restart the app."
echo "When models change, run $HALYX_AGENTS_DIR/codex-app/refresh-catalog.sh"
)SH";
  }
  return s;
}

std::string RenderSetupScriptPowerShell(const SetupScriptParams& p) {
  const std::string& agent = p.enrollment.Agent;
  std::string s;
  s += comment_head(agent);
  s += "Set-StrictMode -Version Latest\n";
  s += "$ErrorActionPreference = 'Stop'\n";
  s += "$ProgressPreference = 'SilentlyContinue'\n";
  s += "[Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12\n\n";
  s += "$HalyxBaseUrl = " + powerShellQuote(p.BaseURL) + "\n";
  s += "$HalyxModel = " + powerShellQuote(p.enrollment.ModelName) + "\n";
  s += "$HalyxCode = " + powerShellQuote(p.Code) + "\n";
  s += "$HalyxHome = $HOME\n";
  s += "$HalyxAgentsDir = Join-Path $HalyxHome '.halyx-agents'\n\n";
  s += R"PS(if ($HalyxBaseUrl -like 'http://*' -and -not ($HalyxBaseUrl -like 'http://localhost*' -or $HalyxBaseUrl -like 'http://127.*')) {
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

)PS";
  for (const auto& f : script_files(p)) s += "Write-HalyxFile " + f.targetRelPS + " '" + f.content + "'\n";
  s += "\n";
  if (agent == "claude-code") {
    s += R"PS($bin = Join-Path $HalyxAgentsDir 'bin'
New-Item -ItemType Directory -Force -Path $bin | Out-Null
[IO.File]::WriteAllText((Join-Path $bin 'claude-halyx.cmd'), "@echo off`r`nclaude --settings `"%USERPROFILE%\.halyx-agents\claude-code\settings.json`" %*`r`n")
Write-Host "Wrote $bin\claude-halyx.cmd"

Write-Host 'Testing tool calling...'
try {
  $body = @{ model = $HalyxModel; max_tokens = 200; tools = @(@{ name = 'read_file'; description = 'Read a file'; input_schema = @{ type = 'object'; properties = @{ path = @{ type = 'string' } }; required = @('path') } }); messages = @(@{ role = 'user'; content = 'Use the read_file tool to read inventory.py' }) } | ConvertTo-Json -Depth 10
  $answer = Invoke-RestMethod -Method Post -Uri "$HalyxBaseUrl/v1/messages" -Headers @{ 'x-api-key' = $token; 'anthropic-version' = '2023-06-01' } -ContentType 'application/json' -Body $body
  if (($answer | ConvertTo-Json -Depth 20) -match 'tool_use') {
    Write-Host '    Tool calling works.'
  } else {
    Write-Warning 'The model answered without a tool_use block: its tool-call format is likely not recognised by the runtime, so Claude Code would run without tools. Pick a different model.'
  }
} catch {
  Write-Warning "The test request failed; the model may still be loading. Try: claude-halyx -p 'Say OK'"
}

Write-Host ''
Write-Host "Done. Run Claude Code through Quav Halyx with: $bin\claude-halyx.cmd"
Write-Host "Add $bin to your PATH to run it as claude-halyx."
Write-Host 'An existing Claude login can override these settings through inherited environment variables; if it does, start the wrapper from a fresh shell.'
)PS";
  } else if (agent == "codex") {
    s += R"PS($bin = Join-Path $HalyxAgentsDir 'bin'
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
)PS";
  } else {
    s += R"PS($appDir = Join-Path $HalyxAgentsDir 'codex-app'
New-Item -ItemType Directory -Force -Path $appDir | Out-Null
Save-HalyxCatalog (Join-Path $appDir 'catalog.json')
Write-HalyxRefresh $appDir

Write-Host 'Testing the Responses API...'
Test-HalyxResponses ''

Write-Host ''
Write-Host 'Done. Restart the ChatGPT app to load the Quav Halyx provider and models.'
Write-Host "While it uses this runtime, OpenAI's own models are not in its picker; to switch back, restore the configuration backup printed above and restart the app."
Write-Host "When models change, run $appDir\refresh-catalog.ps1"
)PS";
  }
  return s;
}

}  // namespace halyx::codingagents
