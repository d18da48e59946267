#pragma once

#include <string>
#include <string_view>

namespace tavrix::hands {

// A spoken or typed application name turned into the name the assistant knows the application
// by: the whole name is lower-cased (full Unicode mapping, no trimming) and looked up in a small
// table of well-known applications ("vscode" and "visual studio code" give "Visual Studio
// Code", "chrome" gives "Google Chrome", "safari" gives "Safari" and so on); a name the table
// lacks comes back lower-cased. Pure; any thread.
std::string canonical_app_name(std::string_view name);

}  // namespace tavrix::hands
