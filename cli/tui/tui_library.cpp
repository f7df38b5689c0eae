// The dev command's terminal dashboard library: its state records, the terminal event source and
// the drawing code live in the other files of this directory; this one only anchors the library.
namespace brisendal::tui {}
