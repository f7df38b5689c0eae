// Edits of a SvelteKit project's JavaScript and TypeScript configuration: the runtime's adapter in
// "svelte.config.js" (or where the Vite configuration sets the adapter), the runtime's plugin in
// "vite.config.ts"/"vite.config.js". Only unambiguous edits are made: texts match in code only
// (never in comments or strings), and an edit that would not leave the brackets paired is not
// made; such a file is left as it is with lines telling how to configure it by hand.
// Thread rule: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisendal::commands::init {

struct ConfigEdit {
  std::optional<std::string> text;  // the new text; nullopt: the file stays as it is
  std::vector<std::string> lines;   // what the user is told
};

// The runtime's adapter in place of "@sveltejs/adapter-auto" (else "@sveltejs/adapter-node")
// wherever the file imports it; a file that imports neither gets the adapter import in front,
// unless it names `adapter` already. `file` names the file in the lines.
ConfigEdit adapter_edit(std::string_view text, std::string_view file);

// Whether a Vite configuration imports a SvelteKit adapter (the current generator passes the
// adapter to `sveltekit({ adapter })` there instead of writing "svelte.config.js").
bool vite_config_sets_adapter(std::string_view text);

// The plugin's import (the require form in a CommonJS ".js" only) after the import of
// '@sveltejs/kit/vite' (else of 'vite', else in front), and the plugin call after the single
// `sveltekit()` call in the plugins array.
ConfigEdit vite_config_edit(std::string_view text, bool typescript);

}  // namespace brisendal::commands::init
