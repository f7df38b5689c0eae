/*
 * Turns the text of a Svelte or Vite configuration into an edited text plus lines for the user;
 * reading, writing and printing are left to the caller. Both edits run alike: scan the text, stop
 * early when the runtime's package is already among the string literals, build the new text from
 * offsets, then compare its brackets with those of the old one. The offsets of a scan belong to
 * the exact text that was scanned, so changed text has to be scanned again before it is searched.
 */
#include "cli/commands/init/config_edits.hpp"

#include <algorithm>

#include "cli/commands/init/js_scan.hpp"
#include "cli/commands/init/templates.hpp"

namespace brisendal::commands::init {
namespace {

// Compares the whole content, so a search for 'vite' does not stop at 'vitest/config'. The pointer
// leads into `s.literals` and is valid no longer than the scan.
const js::Literal* find_literal(const js::Scan& s, std::string_view content) {
  for (const auto& l : s.literals) {
    if (l.content == content) return &l;
  }
  return nullptr;
}

// Replaces the contents of every literal equal to `from` with `to`.
std::string replace_literals(std::string_view text, const js::Scan& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (const auto& l : s.literals) {
    if (l.content != from) continue;
    // Copies up to and including the opening quote and resumes at the closing one, so the file
    // keeps its quote style. For `'ab'` at 0 to 4, one byte is copied, `to` follows and `at`
    // becomes 3. This needs the literals in ascending order, as the scan collects them.
    out.append(text.substr(at, l.begin + 1 - at));
    out.append(to);
    at = l.end - 1;
  }
  out.append(text.substr(at));
  return out;
}

// The edit, unless it leaves brackets unpaired that were paired before.
bool still_balanced(std::string_view before, std::string_view after) {
  const auto a = js::scan(after);
  // A file that looked unpaired before the edit passes regardless: regular expressions are scanned
  // as code, so a valid file with a lone bracket in one would otherwise be refused.
  return js::brackets_balance(after, a) || !js::brackets_balance(before, js::scan(before));
}

std::vector<std::string> adapter_by_hand(std::string_view file, std::string_view why) {
  return {"   ⚠️  " + std::string(file) + " needs manual configuration - " + std::string(why),
          "   Please use the Brisendal adapter:", "   " + std::string(kAdapterImport)};
}

// Whether `pos` is followed, after blanks, by `c`.
bool followed_by(std::string_view text, std::size_t pos, char c) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  return pos < text.size() && text[pos] == c;
}

bool is_es_module(std::string_view text, const js::Scan& s) {
  for (std::string_view word : {"import", "export"}) {
    for (std::size_t at : js::find_in_code(text, s, word)) {
      const std::size_t after = at + word.size();
      // `import(` and `import.meta` do not count here, and a dynamic import is allowed in CommonJS
      // too. The test also drops longer words such as `exports`, because find_in_code checks only
      // where a word starts.
      if (after < text.size() && std::string_view(" \t\n{*'\"").find(text[after]) != std::string_view::npos)
        return true;
    }
  }
  return false;
}

}  // namespace

ConfigEdit adapter_edit(std::string_view text, std::string_view file) {
  const auto s = js::scan(text);
  // Comes before the replacements so that a second run leaves the file unchanged.
  if (find_literal(s, kAdapterPackage) != nullptr)
    return {std::nullopt, {"   ✓ " + std::string(file) + " already configured"}};
  std::string edited;
  if (find_literal(s, "@sveltejs/adapter-auto") != nullptr) {
    edited = replace_literals(text, s, "@sveltejs/adapter-auto", kAdapterPackage);
  } else if (find_literal(s, "@sveltejs/adapter-node") != nullptr) {
    edited = replace_literals(text, s, "@sveltejs/adapter-node", kAdapterPackage);
  } else if (js::names_identifier(text, s, "adapter")) {
    // A second `import adapter` would not compile: the project keeps its own adapter.
    return {std::nullopt, adapter_by_hand(file, "it already uses another adapter")};
  } else {
    edited = std::string(kAdapterImport) + "\n" + std::string(text);
  }
  if (!still_balanced(text, edited)) return {std::nullopt, adapter_by_hand(file, "it could not be edited safely")};
  return {std::move(edited), {}};
}

bool vite_config_sets_adapter(std::string_view text) {
  const auto s = js::scan(text);
  return std::any_of(s.literals.begin(), s.literals.end(), [](const js::Literal& l) {
    // The prefix also takes in adapters that adapter_edit does not replace:
    // '@sveltejs/adapter-static' answers true here, and adapter_edit then asks for manual
    // configuration if the code names `adapter`.
    return l.content.rfind("@sveltejs/adapter-", 0) == 0 || l.content == kAdapterPackage;
  });
}

ConfigEdit vite_config_edit(std::string_view text, bool typescript) {
  const auto s = js::scan(text);
  if (find_literal(s, kVitePluginPackage) != nullptr) return {std::nullopt, {"   ✓ vite.config already configured"}};
  std::optional<std::size_t> plugins_key;
  for (std::size_t at : js::find_in_code(text, s, "plugins")) {
    // 7 is the length of `plugins`. Asking for the colon leaves out `pluginsList` and a plain
    // variable `plugins`.
    if (followed_by(text, at + 7, ':')) {
      plugins_key = at;
      break;
    }
  }
  if (!plugins_key) {
    return {std::nullopt,
            {"   ⚠️  vite.config needs manual configuration - no plugins array found",
             "   Please add the Brisendal plugin manually:", "   " + std::string(kPluginImportEsm),
             "   Add to plugins: brisendal({ devServerUrl: 'http://localhost:3001' })"}};
  }

  ConfigEdit edit;
  // A script loaded as CommonJS cannot hold an import statement, hence the require form for a
  // ".js" without import or export.
  const bool esm = typescript || is_es_module(text, s);
  const std::string_view import_line = esm ? kPluginImportEsm : kPluginImportRequire;
  const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string edited;
  bool lf_only = false;
  if (const auto* kit = find_literal(s, "@sveltejs/kit/vite")) {
    // `end` lies before the line break, so the new line brings a break in front and the rest of
    // the text supplies the one behind it.
    const std::size_t end = js::statement_end(text, *kit);
    edited = std::string(text.substr(0, end)) + eol + std::string(import_line) + std::string(text.substr(end));
  } else if (const auto* vite = find_literal(s, "vite"); vite != nullptr && js::names_identifier(text, s, "defineConfig")) {
    const std::size_t end = js::statement_end(text, *vite);
    edited = std::string(text.substr(0, end)) + "\n" + std::string(import_line) + std::string(text.substr(end));
    lf_only = true;  // the file is rewritten line by line: line feeds only, none after the last line
  } else {
    edited = std::string(import_line) + eol + std::string(text);
  }

  // The plugin goes after the one `sveltekit()` call of the plugins array, and only there.
  const auto es = js::scan(edited);
  // `s` no longer fits, since the inserted import has moved what follows it. `es` in turn fits
  // only until the replace below.
  const auto calls = js::find_in_code(edited, es, "sveltekit()");
  std::optional<std::size_t> array_open;
  for (std::size_t at : js::find_in_code(edited, es, "plugins")) {
    std::size_t k = at + 7;
    while (k < edited.size() && (edited[k] == ' ' || edited[k] == '\t')) ++k;
    if (k >= edited.size() || edited[k] != ':') continue;
    ++k;
    while (k < edited.size() && std::isspace(static_cast<unsigned char>(edited[k]))) ++k;
    if (k < edited.size() && edited[k] == '[') array_open = k;
    // Only the first `plugins:` is considered. If its value is not an array literal, `array_open`
    // stays empty and the user is asked to add the plugin.
    break;
  }
  const auto array_close = array_open ? js::matching_close(edited, es, *array_open) : std::nullopt;
  // `sveltekit({ adapter })` does not contain the text `sveltekit()`, so it takes the other
  // branch, as two calls do. There the import stays in the edit and just the call is left to the
  // user.
  if (calls.size() == 1 && array_close && calls[0] > *array_open && calls[0] < *array_close) {
    edited.replace(calls[0], std::string_view("sveltekit()").size(), kPluginCall);
  } else {
    edit.lines = {"   ⚠️  Could not automatically add Brisendal plugin to vite.config",
                  "   Please add manually to the plugins array:",
                  "   brisendal({ devServerUrl: 'http://localhost:3001' })"};
  }

  if (lf_only) {
    std::string lf;
    for (std::size_t i = 0; i < edited.size(); ++i) {
      // Drops a '\r' only in front of '\n'. Together with the step after the loop, "a\r\nb\r\n"
      // becomes "a\nb".
      if (edited[i] == '\r' && i + 1 < edited.size() && edited[i + 1] == '\n') continue;
      lf.push_back(edited[i]);
    }
    if (!lf.empty() && lf.back() == '\n') lf.pop_back();
    edited = std::move(lf);
  }
  // Returns with `edit.text` still empty, so the caller writes nothing; lines set further up are
  // replaced.
  if (!still_balanced(text, edited)) {
    edit.lines = {"   ⚠️  vite.config needs manual configuration - it could not be edited safely",
                  "   Please add the Brisendal plugin manually:", "   " + std::string(kPluginImportEsm),
                  "   Add to plugins: brisendal({ devServerUrl: 'http://localhost:3001' })"};
    return edit;
  }
  edit.text = std::move(edited);
  return edit;
}

}  // namespace brisendal::commands::init
