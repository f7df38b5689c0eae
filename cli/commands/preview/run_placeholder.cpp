// Stands in for the preview command until it is written: fails clearly instead of doing nothing.
#include "cli/commands/preview/preview.hpp"

namespace brisendal::commands::preview {

common::async::Task<common::Result<void, common::ErrorValue>> run(PreviewArgs) {
  co_return common::Err(common::ErrorValue("preview: not available yet"));
}

}  // namespace brisendal::commands::preview
