/*
 * Turns narrow argument strings into the wide list a module receives, and into one quoted line of
 * text for logs.
 */
#include "arguments.h"

#include <boost/locale/encoding_errors.hpp>
#include <boost/locale/encoding_utf.hpp>

namespace host {

std::vector<std::wstring> to_host_argument_list(const std::vector<std::string>& arguments) {
  std::vector<std::wstring> list;
  list.reserve(arguments.size());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    try {
      // The stop method makes a bad sequence throw; the library's default would skip the bad bytes
      // and yield a shortened argument.
      list.push_back(boost::locale::conv::utf_to_utf<wchar_t>(arguments[i],
                                                              boost::locale::conv::stop));
    } catch (const boost::locale::conv::conversion_error&) {
      // Counts from 1: a bad arguments[0] is reported as argument 1.
      throw argument_error("module argument " + std::to_string(i + 1) +
                           " is not valid UTF-8");
    }
  }
  return list;
}

std::string describe_arguments(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) {
    if (!text.empty()) text += ' ';
    text += '"' + argument + '"';
  }
  // Even an empty argument adds its two quotes, so text is empty only for an empty list.
  return text.empty() ? "no arguments" : text;
}

}  // namespace host
