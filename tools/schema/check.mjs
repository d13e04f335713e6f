// Validates configurations against mihomo's published JSON schema (package meta-json-schema).
// Each file is first read the way the core reads it, by the yamlcanon oracle (yaml.v3), and
// the values it sees are validated.
//
//   node check.mjs --yamlcanon PATH [--baseline DIR] [--allow-empty] TARGET...
//
// TARGET is a YAML file or a folder (every *.yaml / *.yml under it). With --baseline, an error
// is forgiven when the file of the same name in DIR (the input profile the runtime file was
// built from, looked up by name anywhere under DIR) has the same error at the same place. Exit 0 when nothing is left, 1 when errors
// are left, 2 when the check itself cannot run.
import { execFileSync } from "node:child_process";
import { readdirSync, statSync, existsSync } from "node:fs";
import { createRequire } from "node:module";
import { basename, join } from "node:path";

const require = createRequire(import.meta.url);
const Ajv = require("ajv");
const schema = require("meta-json-schema/schemas/meta-json-schema.json");

function usage(message) {
  console.error(`check.mjs: ${message}`);
  console.error("usage: node check.mjs --yamlcanon PATH [--baseline DIR] [--allow-empty] TARGET...");
  process.exit(2);
}

let yamlcanon = "";
let baseline = "";
let allowEmpty = false;
const targets = [];
const args = process.argv.slice(2);
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--yamlcanon") yamlcanon = args[++i] ?? "";
  else if (args[i] === "--baseline") baseline = args[++i] ?? "";
  else if (args[i] === "--allow-empty") allowEmpty = true;
  else targets.push(args[i]);
}
if (!yamlcanon) usage("--yamlcanon is required");
if (targets.length === 0) usage("nothing to check");

function yamlFiles(target) {
  if (!existsSync(target)) usage(`${target} does not exist`);
  if (!statSync(target).isDirectory()) return [target];
  const out = [];
  for (const entry of readdirSync(target, { withFileTypes: true })) {
    const path = join(target, entry.name);
    if (entry.isDirectory()) out.push(...yamlFiles(path));
    else if (/\.ya?ml$/.test(entry.name)) out.push(path);
  }
  return out.sort();
}

// What yaml.v3 reads from the file, or the reason it reads nothing.
function read(file) {
  try {
    return { value: JSON.parse(execFileSync(yamlcanon, ["-json", file], { encoding: "utf8", maxBuffer: 1 << 28 })) };
  } catch (e) {
    return { error: (e.stderr || e.message || "").toString().trim() };
  }
}

// The schema's patterns are written for Go's regexp: inline flags such as "(?i)" become flags
// of the JavaScript expression.
function goRegExp(pattern, flags) {
  let f = flags;
  const source = pattern.replace(/\(\?([imsU]+)\)/g, (_, inline) => {
    for (const c of inline) if (c !== "U" && !f.includes(c)) f += c;
    return "";
  });
  try {
    return new RegExp(source, f);
  } catch {
    return new RegExp(source, f.replace("u", ""));
  }
}
goRegExp.code = "goRegExp";

const ajv = new Ajv({ allErrors: true, strict: false, allowUnionTypes: true, code: { regExp: goRegExp } });
const validate = ajv.compile(schema);

// The errors of one value, each as "<place>: <message>", without repeats. Where a value matches
// none of the alternatives of an anyOf/oneOf, that one error stands for the alternatives' own.
function errorsOf(value) {
  if (validate(value)) return [];
  const isChoice = (e) => e.keyword === "anyOf" || e.keyword === "oneOf";
  const choices = validate.errors.filter(isChoice).map((e) => e.instancePath);
  const covered = (e) =>
    !isChoice(e) && choices.some((p) => e.instancePath === p || e.instancePath.startsWith(p + "/"));
  const seen = new Set();
  for (const e of validate.errors) {
    if (covered(e)) continue;
    const params = e.params && Object.keys(e.params).length ? ` ${JSON.stringify(e.params)}` : "";
    seen.add(`${e.instancePath || "/"}: ${e.message}${params}`);
  }
  return [...seen];
}

let files = [];
for (const t of targets) files.push(...yamlFiles(t));
const baselineFiles = new Map(baseline ? yamlFiles(baseline).map((f) => [basename(f), f]) : []);
if (files.length === 0 && !allowEmpty) usage("no YAML files found");

let failed = 0;
let forgiven = 0;
for (const file of files) {
  const got = read(file);
  if (got.error !== undefined) {
    console.log(`${file}: not read as the core reads it: ${got.error}`);
    failed++;
    continue;
  }
  let errors = errorsOf(got.value);
  if (errors.length && baseline) {
    const base = baselineFiles.get(basename(file));
    const before = base ? read(base) : {};
    const known = new Set(before.value !== undefined ? errorsOf(before.value) : []);
    const left = errors.filter((e) => !known.has(e));
    forgiven += errors.length - left.length;
    errors = left;
  }
  if (errors.length) {
    failed++;
    console.log(`${file}:`);
    for (const e of errors) console.log(`  ${e}`);
  }
}
console.log(
  `schema check (meta-json-schema ${require("meta-json-schema/package.json").version}): ${files.length} file(s), ` +
    `${failed} with errors` + (baseline ? `, ${forgiven} error(s) the input already had` : ""),
);
process.exit(failed ? 1 : 0);
