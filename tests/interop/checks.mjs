// What the interop scripts share: numbered checks that end the run at the
// first failure, a deadline for the whole run, and the environment the
// program under test gets.

let step = 0;

// Runs one check: "ok N - NAME", or "not ok N - NAME" with the failure,
// after which the process exits with status 1.
export async function check(name, fn) {
  try {
    await fn();
  } catch (e) {
    console.error(`not ok ${++step} - ${name}\n${e.stack ?? e}`);
    process.exit(1);
  }
  console.log(`ok ${++step} - ${name}`);
}

// How many checks have passed.
export const passed = () => step;

// Ends the run with status 1 when it has not finished after `seconds`.
export function deadline(label, seconds) {
  const guard = setTimeout(() => {
    console.error(`${label}: no result after ${seconds} seconds`);
    process.exit(1);
  }, seconds * 1000);
  guard.unref();
}

// `vars` and the sanitizer build's report settings; nothing else of this
// environment (proxies included) reaches the program.
export function programEnv(vars) {
  const env = { ...vars };
  for (const name of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"]) {
    if (process.env[name]) env[name] = process.env[name];
  }
  return env;
}

// The SDK's modules named by `paths` (below @modelcontextprotocol/sdk/),
// merged into one object. Ends the run with status 1 and a hint when the
// SDK is not installed.
export async function importSDK(...paths) {
  const modules = {};
  try {
    for (const path of paths) Object.assign(modules, await import(`@modelcontextprotocol/sdk/${path}`));
  } catch (e) {
    console.error(`the MCP SDK is not installed (run npm ci in tests/interop; scripts/test.sh does): ${e.message}`);
    process.exit(1);
  }
  return modules;
}
