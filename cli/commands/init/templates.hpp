// The files init writes from scratch and the texts it puts into existing ones.
// Thread rule: constants.
#pragma once

#include <string_view>

namespace brisendal::commands::init {

// The package names are spelled out again inside the import lines and the file templates below, so
// a renamed package has to be changed in all of them together. is_already_initialized looks for
// the adapter among the development dependencies.
inline constexpr std::string_view kAdapterPackage = "@brisendal-labs/adapter-sveltekit";
inline constexpr std::string_view kVitePluginPackage = "@brisendal-labs/vite-plugin";
inline constexpr std::string_view kPlatformPackage = "@brisendal-labs/platform";
inline constexpr std::string_view kFunctionsPackage = "@brisendal-labs/functions";

// Binds the name adapter, which a configuration's existing adapter() call then uses; that is why
// replacing the import alone is enough to switch adapters.
inline constexpr std::string_view kAdapterImport = "import adapter from '@brisendal-labs/adapter-sveltekit';";
inline constexpr std::string_view kPluginImportEsm = "import { brisendal } from '@brisendal-labs/vite-plugin';";
// For a CommonJS configuration, where an import statement would be a syntax error. Both forms bind
// brisendal, so the plugin call below works after either.
inline constexpr std::string_view kPluginImportRequire =
    "const { brisendal } = require('@brisendal-labs/vite-plugin');";

// What follows "sveltekit()" in the plugins array once the plugin is added.
inline constexpr std::string_view kPluginCall =
    "sveltekit(),\n"
    "\t\t// Brisendal platform services plugin\n"
    "\t\tbrisendal({\n"
    "\t\t\tdevServerUrl: 'http://localhost:3001'\n"
    "\t\t})";

inline constexpr std::string_view kDocumentationUrl = "https://github.com/brisendal/brisendal#readme";

// Holds the adapter's import line, so a later run finds the file configured and leaves it. The out
// directory has to stay the one that build and preview read.
inline constexpr std::string_view kSvelteConfigTemplate =
    "import adapter from '@brisendal-labs/adapter-sveltekit';\n"
    "import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';\n"
    "\n"
    "/** @type {import('@sveltejs/kit').Config} */\n"
    "const config = {\n"
    "\t// Consult https://svelte.dev/docs/kit/integrations\n"
    "\t// for more information about preprocessors\n"
    "\tpreprocess: vitePreprocess(),\n"
    "\n"
    "\tkit: {\n"
    "\t\t// Use the Brisendal adapter for edge deployment\n"
    "\t\tadapter: adapter({\n"
    "\t\t\tout: '.brisendal',\n"
    "\t\t\tprecompress: false\n"
    "\t\t})\n"
    "\t}\n"
    "};\n"
    "\n"
    "export default config;\n";

// Has to match what an edit of an existing file produces: the same import and the same plugin
// options as kPluginCall, so a changed dev server address belongs in both. As the import is
// present, vite_config_edit reports this text as already configured.
inline constexpr std::string_view kViteConfigTemplate =
    "import { sveltekit } from '@sveltejs/kit/vite';\n"
    "import { defineConfig } from 'vite';\n"
    "import { brisendal } from '@brisendal-labs/vite-plugin';\n"
    "\n"
    "export default defineConfig({\n"
    "\tplugins: [\n"
    "\t\tsveltekit(),\n"
    "\t\t// Brisendal platform services plugin\n"
    "\t\tbrisendal({\n"
    "\t\t\tdevServerUrl: 'http://localhost:3001'\n"
    "\t\t})\n"
    "\t]\n"
    "});\n";

// The path /api/hello is fixed text in the comment and in both answers, so it must agree with
// where the file is put. In GET, || makes an empty name parameter fall back to 'World' just like a
// missing one. The ${name} is JavaScript's and passes through the C++ literal unchanged. POST
// parses its body as JSON before answering, so a body that is not JSON makes the call reject
// instead of returning 201.
inline constexpr std::string_view kHelloFunction =
    "// Example edge function for Brisendal Runtime\n"
    "// This function will be available at /api/hello\n"
    "\n"
    "export async function GET(request) {\n"
    "  const url = new URL(request.url);\n"
    "  const name = url.searchParams.get('name') || 'World';\n"
    "  \n"
    "  return new Response(\n"
    "    JSON.stringify({\n"
    "      message: `Hello, ${name}!`,\n"
    "      timestamp: new Date().toISOString(),\n"
    "      runtime: 'brisendal',\n"
    "      path: '/api/hello'\n"
    "    }),\n"
    "    {\n"
    "      status: 200,\n"
    "      headers: {\n"
    "        'content-type': 'application/json',\n"
    "        'cache-control': 'no-cache'\n"
    "      }\n"
    "    }\n"
    "  );\n"
    "}\n"
    "\n"
    "export async function POST(request) {\n"
    "  const body = await request.json();\n"
    "  \n"
    "  return new Response(\n"
    "    JSON.stringify({\n"
    "      success: true,\n"
    "      message: 'Data received',\n"
    "      echo: body,\n"
    "      path: '/api/hello'\n"
    "    }),\n"
    "    {\n"
    "      status: 201,\n"
    "      headers: {\n"
    "        'content-type': 'application/json'\n"
    "      }\n"
    "    }\n"
    "  );\n"
    "}\n";

}  // namespace brisendal::commands::init
