#pragma once
// Reads a rule file into a property tree with the INI reader, as read_ini(path) does, but
// past a leading UTF-8 byte-order mark (editors add one to files with Chinese keys) and
// with the classic locale whatever the host set globally.
#include <boost/property_tree/ptree.hpp>
#include <string>

namespace rule_file_reader {

// Throws the INI reader's ini_parser_error, naming `path`, as read_ini(path) does.
void read(const std::string& path, boost::property_tree::ptree& tree);

}  // namespace rule_file_reader
