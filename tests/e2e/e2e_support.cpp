#include "e2e_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/process.hpp>
#include <fstream>
#include <future>

#include "common/random.hpp"

namespace e2e {

namespace bp = boost::process;

TempDir::TempDir(const std::string& prefix)
    : path_(std::filesystem::temp_directory_path() / (prefix + common::random::uuid_v4())) {
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args) {
  boost::asio::io_context io;
  std::future<std::string> out;
  std::future<std::string> err;
  bp::child child(program, bp::args(args), bp::std_in < bp::null, bp::std_out > out, bp::std_err > err, io);
  io.run();
  child.wait();
  ProcessResult result;
  result.exit_code = child.exit_code();
  result.out = out.get();
  result.err = err.get();
  return result;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace e2e
