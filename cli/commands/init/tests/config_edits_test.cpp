/*
 * Pins the exact results of the text edits init makes to SvelteKit and Vite configurations, and
 * checks that the files it writes from scratch work. Each edit function takes the old text and
 * returns an optional new text plus lines for the user; no text means the file stays as it is. The
 * tables compare both parts byte for byte, then pass edited text to Node.js for a syntax check.
 * Since the tests here rely on node, each begins by skipping itself where node cannot be run.
 */
#include "cli/commands/init/config_edits.hpp"

#include <gtest/gtest.h>

#include "cli/commands/init/templates.hpp"
#include "common/process.hpp"
#include "common/testing/temp_dir.hpp"

namespace {

using brisendal::commands::init::adapter_edit;
using brisendal::commands::init::vite_config_edit;

// Expected together with a changed text, not instead of one: the import was added, but the place
// for the plugin call was not clear, so that step is left to the user. The leading blanks and the
// symbol are part of the comparison.
const std::vector<std::string> k_no_plugin = {"   ⚠️  Could not automatically add Brisendal plugin to vite.config",
                                              "   Please add manually to the plugins array:",
                                              "   brisendal({ devServerUrl: 'http://localhost:3001' })"};

// Copied into a std::string so that the expected texts below can be joined with +, which a
// string_view does not offer next to a string.
const std::string k_plugin_call = std::string(brisendal::commands::init::kPluginCall);

// The checks below run Node.js; a machine set up without it skips them with the reason.
bool node_missing() {
  common::process::Command probe;
  probe.program = "node";
  probe.args = {"--version"};
  auto ran = common::process::run(probe);
  // A node that cannot be started and one that starts but exits with a failure both count as
  // missing.
  return !ran.ok() || !ran->status.success();
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would carry on. It expands to a bare if, so an else must not
// follow it.
#define SKIP_WITHOUT_NODE() \
  if (node_missing()) GTEST_SKIP() << "Node.js is not installed (node is not on PATH)"

// Edited JavaScript must still be JavaScript: node checks its syntax.
void expect_valid_js(const std::string& text, bool module) {
  common::testing::TempDir dir;
  // The extension tells node how to parse the text: .mjs as an ES module, .cjs as CommonJS. With
  // the wrong one, valid import lines would be reported as syntax errors.
  const std::string file = dir.write(module ? "c.mjs" : "c.cjs", text);
  common::process::Command check;
  check.program = "node";
  // --check parses without running, so the packages named in the imports need not be installed.
  check.args = {"--check", file};
  auto ran = common::process::run(check);
  // ok() says only that node could be run; its verdict on the text is the exit status below. A
  // failed ASSERT leaves this helper, not the calling test, and needs the void return type.
  ASSERT_TRUE(ran.ok()) << ran.error().to_string();
  EXPECT_TRUE(ran->status.success()) << ran->err << "\n" << text;
}

// The import decides the outcome. The auto and node adapters are swapped for the runtime's,
// keeping the quote style of the line and leaving a mention in a comment alone. The static adapter
// is a deliberate choice of the project, so the file is kept and the user gets instructions. With
// no adapter import, a new one goes on the first line and the kit object stays as it was.
TEST(ConfigEdits, AdapterWhereTheProjectImportsIt) {
  SKIP_WITHOUT_NODE();
  struct Case {
    std::string name, before;
    std::optional<std::string> after;  // nullopt: left as it is
    std::vector<std::string> lines;
  } cases[] = {
      {"auto swapped, the comment left",
       "// formerly '@sveltejs/adapter-auto'\nimport adapter from '@sveltejs/adapter-auto';\n"
       "export default { kit: { adapter: adapter() } };\n",
       "// formerly '@sveltejs/adapter-auto'\nimport adapter from '@brisendal-labs/adapter-sveltekit';\n"
       "export default { kit: { adapter: adapter() } };\n",
       {}},
      {"node swapped",
       "import adapter from \"@sveltejs/adapter-node\";\nexport default { kit: { adapter: adapter() } };\n",
       "import adapter from \"@brisendal-labs/adapter-sveltekit\";\nexport default { kit: { adapter: adapter() } };\n",
       {}},
      {"static binds adapter already",
       "import adapter from '@sveltejs/adapter-static';\nexport default { kit: { adapter: adapter() } };\n", std::nullopt,
       {"   ⚠️  svelte.config.js needs manual configuration - it already uses another adapter",
        "   Please use the Brisendal adapter:", "   import adapter from '@brisendal-labs/adapter-sveltekit';"}},
      {"already configured", "import adapter from '@brisendal-labs/adapter-sveltekit';\nexport default {};\n",
       std::nullopt, {"   ✓ svelte.config.js already configured"}},
      {"no adapter yet", "export default { kit: {} };\n",
       "import adapter from '@brisendal-labs/adapter-sveltekit';\nexport default { kit: {} };\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the file name as it appears in the lines for the user.
    auto edit = adapter_edit(c.before, "svelte.config.js");
    // Compares optionals, so "no edit" and "an edit that yields the same text" are different
    // results.
    EXPECT_EQ(edit.text, c.after);
    EXPECT_EQ(edit.lines, c.lines);
    // Unchanged inputs are not checked, only what the edit wrote. The adapter cases are all ES
    // modules, hence the fixed true.
    if (edit.text) expect_valid_js(*edit.text, true);
  }
}

// Two steps with different conditions. The import is added once a plugins array exists in the
// code; the call is added only if exactly one sveltekit() without arguments stands in that array.
// A call in a comment, two calls, a call outside the array or one with arguments gives the import
// plus k_no_plugin. An array that appears only inside a string does not count, and then nothing is
// changed.
TEST(ConfigEdits, VitePluginOnlyWhereItIsUnambiguous) {
  SKIP_WITHOUT_NODE();
  // Used twice, with typescript true and false, and expected to give the same text: a .js file
  // that uses import is treated as an ES module.
  const std::string classic =
      "import { sveltekit } from '@sveltejs/kit/vite';\nimport { defineConfig } from 'vite';\n\n"
      "export default defineConfig({\n\tplugins: [sveltekit()]\n});\n";
  // What the current generator writes: the adapter goes to sveltekit({...}), no final line end.
  const std::string current =
      "import adapter from '@sveltejs/adapter-auto';\nimport { sveltekit } from '@sveltejs/kit/vite';\n"
      "import { defineConfig } from 'vite';\n\nexport default defineConfig({\n\tplugins: [\n\t\tsveltekit({\n"
      "\t\t\tcompilerOptions: { runes: true },\n\t\t\tadapter: adapter()\n\t\t})\n\t]\n});";
  // Goes after the whole import of '@sveltejs/kit/vite', even one spread over several lines, or
  // after the import from 'vite' when the first is absent.
  const std::string esm_line = "import { brisendal } from '@brisendal-labs/vite-plugin';";
  const std::string cjs_line = "const { brisendal } = require('@brisendal-labs/vite-plugin');";
  // The expected text for the current generator reuses the tail of its input from the defineConfig
  // import on, so its missing final line end is carried over. The CRLF case expects plain \n
  // throughout and no final line end.
  struct Case {
    std::string name, before;
    // Passed to vite_config_edit. The cases with true expect the import form; with false the form
    // follows the file's own style, so require is answered with require.
    bool typescript;
    std::optional<std::string> after;
    std::vector<std::string> lines;
    // Not an input of the edit: it only picks the syntax check. Being last with a default, it is
    // spelled out just for the CommonJS case.
    bool module = true;
  } cases[] = {
      {"classic", classic, true,
       "import { sveltekit } from '@sveltejs/kit/vite';\n" + esm_line +
           "\nimport { defineConfig } from 'vite';\n\nexport default defineConfig({\n\tplugins: [" + k_plugin_call +
           "]\n});\n",
       {}},
      {"current generator: import added, plugin by hand", current, true,
       "import adapter from '@sveltejs/adapter-auto';\nimport { sveltekit } from '@sveltejs/kit/vite';\n" + esm_line +
           current.substr(current.find("\nimport { defineConfig }")),
       k_no_plugin},
      {"call in a comment only",
       "import { sveltekit } from '@sveltejs/kit/vite';\nexport default { plugins: [/* sveltekit() */ sveltekit({})] };\n",
       true,
       "import { sveltekit } from '@sveltejs/kit/vite';\n" + esm_line +
           "\nexport default { plugins: [/* sveltekit() */ sveltekit({})] };\n",
       k_no_plugin},
      {"two calls", "import { sveltekit } from '@sveltejs/kit/vite';\nexport default { plugins: [sveltekit(), sveltekit()] };\n",
       true,
       "import { sveltekit } from '@sveltejs/kit/vite';\n" + esm_line +
           "\nexport default { plugins: [sveltekit(), sveltekit()] };\n",
       k_no_plugin},
      {"call outside the plugins array",
       "import { sveltekit } from '@sveltejs/kit/vite';\nconst k = sveltekit();\nexport default { plugins: [k] };\n", true,
       "import { sveltekit } from '@sveltejs/kit/vite';\n" + esm_line +
           "\nconst k = sveltekit();\nexport default { plugins: [k] };\n",
       k_no_plugin},
      {"multi-line import is not split",
       "import {\n\tsveltekit\n} from '@sveltejs/kit/vite';\nexport default { plugins: [sveltekit()] };\n", true,
       "import {\n\tsveltekit\n} from '@sveltejs/kit/vite';\n" + esm_line + "\nexport default { plugins: [" + k_plugin_call +
           "] };\n",
       {}},
      {"defineConfig only with CRLF",
       "import { defineConfig } from 'vite';\r\nexport default defineConfig({\r\n\tplugins: []\r\n});\r\n", true,
       "import { defineConfig } from 'vite';\n" + esm_line + "\nexport default defineConfig({\n\tplugins: []\n});",
       k_no_plugin},
      {"ES module .js", classic, false,
       "import { sveltekit } from '@sveltejs/kit/vite';\n" + esm_line +
           "\nimport { defineConfig } from 'vite';\n\nexport default defineConfig({\n\tplugins: [" + k_plugin_call +
           "]\n});\n",
       {}},
      {"CommonJS .js",
       "const { sveltekit } = require('@sveltejs/kit/vite');\nmodule.exports = { plugins: [sveltekit()] };\n", false,
       "const { sveltekit } = require('@sveltejs/kit/vite');\n" + cjs_line + "\nmodule.exports = { plugins: [" +
           k_plugin_call + "] };\n",
       {}, false},
      {"no plugins array (only in a string)", "const s = 'plugins: [sveltekit()]';\nexport default {};\n", true,
       std::nullopt,
       {"   ⚠️  vite.config needs manual configuration - no plugins array found",
        "   Please add the Brisendal plugin manually:", "   " + esm_line,
        "   Add to plugins: brisendal({ devServerUrl: 'http://localhost:3001' })"}},
      {"already configured", "import { brisendal } from '@brisendal-labs/vite-plugin';\nexport default { plugins: [] };\n",
       true, std::nullopt, {"   ✓ vite.config already configured"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto edit = vite_config_edit(c.before, c.typescript);
    EXPECT_EQ(edit.text, c.after);
    EXPECT_EQ(edit.lines, c.lines);
    // A misplaced import or a lost comma would show up here even if the expected text had the same
    // mistake.
    if (edit.text) expect_valid_js(*edit.text, c.module);
  }
}

// Covers projects whose adapter is passed to sveltekit({...}) in the Vite configuration instead of
// a SvelteKit one.
TEST(ConfigEdits, AdapterInTheViteConfiguration) {
  SKIP_WITHOUT_NODE();
  const std::string current =
      "import adapter from '@sveltejs/adapter-auto';\nimport { sveltekit } from '@sveltejs/kit/vite';\n"
      "export default { plugins: [sveltekit({ adapter: adapter() })] };";
  EXPECT_TRUE(brisendal::commands::init::vite_config_sets_adapter(current));
  // The adapter's name stands only in a comment here, which must not count as setting it.
  EXPECT_FALSE(brisendal::commands::init::vite_config_sets_adapter(
      "// '@sveltejs/adapter-auto'\nimport { sveltekit } from '@sveltejs/kit/vite';"));
  auto edit = adapter_edit(current, "vite.config.ts");
  // Stops before the dereference below if there was no edit.
  ASSERT_TRUE(edit.text);
  // Only the import line differs. The call adapter() keeps working because the new import binds
  // the same name, and the missing final line end stays missing.
  EXPECT_EQ(*edit.text, "import adapter from '@brisendal-labs/adapter-sveltekit';\nimport { sveltekit } from "
                        "'@sveltejs/kit/vite';\nexport default { plugins: [sveltekit({ adapter: adapter() })] };");
}

// The files init writes from scratch: the Vite configuration is one init itself finds configured,
// the SvelteKit configuration uses the runtime's adapter writing where build and preview look, and
// the example function answers GET and POST as its comment promises.
TEST(ConfigEdits, TemplatesAreConfiguredAndTheExampleFunctionAnswers) {
  SKIP_WITHOUT_NODE();
  namespace init = brisendal::commands::init;
  const std::string vite(init::kViteConfigTemplate);
  // Feeds the template back through the edit, as a second init run would; a change here would add
  // the plugin twice.
  const auto vite_again = vite_config_edit(vite, true);
  EXPECT_FALSE(vite_again.text);
  EXPECT_EQ(vite_again.lines, std::vector<std::string>{"   ✓ vite.config already configured"});
  EXPECT_NE(vite.find("brisendal({\n\t\t\tdevServerUrl: 'http://localhost:3001'\n\t\t})"), std::string::npos);
  expect_valid_js(vite, true);

  const std::string svelte(init::kSvelteConfigTemplate);
  // No text means that the adapter edit finds nothing left to do in its own template.
  EXPECT_FALSE(adapter_edit(svelte, "svelte.config.js").text);
  EXPECT_NE(svelte.find("import adapter from '@brisendal-labs/adapter-sveltekit';"), std::string::npos);
  EXPECT_NE(svelte.find("out: '.brisendal'"), std::string::npos);
  expect_valid_js(svelte, true);

  common::testing::TempDir dir;
  // The .mjs extension makes node load the text as an ES module, which its export statements need.
  const std::string function = dir.write("hello.mjs", std::string(init::kHelloFunction));
  // The runner needs .mjs too, for its top-level await. It calls the handlers directly with node's
  // own Request, so no server is started. argv[2] is the first argument after node and the script:
  // the path of the example function.
  const std::string runner = dir.write(
      "run.mjs",
      "const { GET, POST } = await import(process.argv[2]);\n"
      "const got = await GET(new Request('http://localhost/api/hello?name=Ada'));\n"
      "const anonymous = await (await GET(new Request('http://localhost/api/hello'))).json();\n"
      "const posted = await POST(new Request('http://localhost/api/hello',\n"
      "  {method: 'POST', body: JSON.stringify({n: 1})}));\n"
      "const g = await got.json(), p = await posted.json();\n"
      "console.log(JSON.stringify([got.status, got.headers.get('content-type'), g.message, g.path,\n"
      "  anonymous.message, posted.status, p.success, p.echo]));\n");
  common::process::Command run;
  run.program = "node";
  run.args = {runner, function};
  auto ran = common::process::run(run);
  ASSERT_TRUE(ran.ok()) << ran.error().to_string();
  ASSERT_TRUE(ran->status.success()) << ran->err;
  // One JSON array in the order of the console.log call; the final line end comes from
  // console.log. Ada shows that the query is read and World the fallback, while 200 against 201
  // and the echoed {"n":1} tell GET from POST.
  EXPECT_EQ(ran->out,
            "[200,\"application/json\",\"Hello, Ada!\",\"/api/hello\",\"Hello, World!\",201,true,{\"n\":1}]\n");
}

}  // namespace
