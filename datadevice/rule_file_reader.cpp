/*
 * Rejects anything but a regular file, looks at the first three bytes for the mark, moves to where
 * the text starts and gives the stream to the INI parser.
 */
#include "rule_file_reader.h"

#include <sys/stat.h>

#include <boost/property_tree/ini_parser.hpp>
#include <fstream>
#include <locale>

namespace rule_file_reader {

void read(const std::string& path, boost::property_tree::ptree& tree) {
  using boost::property_tree::ini_parser::ini_parser_error;
  // A FIFO would block the open for ever and a directory reads as empty: neither is a
  // rule file.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw ini_parser_error("not a regular file", path, 0);
  }
  std::ifstream stream(path);
  if (!stream) throw ini_parser_error("cannot open file", path, 0);
  stream.imbue(std::locale::classic());
  static const char kByteOrderMark[] = "\xEF\xBB\xBF";
  char head[3] = {};
  stream.read(head, sizeof head);
  const bool marked = stream.gcount() == 3 &&
                      std::char_traits<char>::compare(head, kByteOrderMark, sizeof head) == 0;
  // A file shorter than three bytes leaves the fail bit set, and seekg would then not move;
  // clearing first lets it be parsed from 0.
  stream.clear();
  stream.seekg(marked ? 3 : 0);
  try {
    boost::property_tree::ini_parser::read_ini(stream, tree);
  } catch (const ini_parser_error& e) {
    // The parser saw only a stream, so the error is built again with the path.
    throw ini_parser_error(e.message(), path, e.line());
  }
}

}  // namespace rule_file_reader
