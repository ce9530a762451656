#include "platform/proc/Protect.h"

#include <sys/prctl.h>

extern char** environ;

namespace platform::proc {

bool protectProcess() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0; }

namespace {

// Variables through which a library the product's programs load takes code from a file the
// variable names, or the configuration that names such code, kept to those (a variable that
// only tunes a library's behaviour is not here):
// - glibc: its converter modules;
// - OpenSSL: its configuration (which loads providers and engines), the folder its includes are
//   read from, and the folders of its provider and engine modules;
// - Qt: the folders of its plug-ins and of its platform plug-ins;
// - libglvnd and Mesa (under Qt's windows): the EGL vendor libraries' descriptions and the folder
//   of the drivers;
// - libcurl's authentication libraries: Kerberos's configuration (which names plug-in modules),
//   the GSS-API mechanisms' configuration (their modules) and Cyrus SASL's plug-in folder.
constexpr std::string_view kCodeVariables[] = {
    "GCONV_PATH",
    "OPENSSL_CONF", "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES",
    "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH",
    "__EGL_VENDOR_LIBRARY_FILENAMES", "__EGL_VENDOR_LIBRARY_DIRS", "LIBGL_DRIVERS_PATH",
    "KRB5_CONFIG", "GSS_MECH_CONFIG", "SASL_PATH",
};

}  // namespace

bool isLoaderVariable(std::string_view entry) {
  if (entry.starts_with("LD_")) return true;
  const std::string_view name = entry.substr(0, entry.find('='));
  if (name.size() == entry.size()) return false;  // not "NAME=value"
  for (std::string_view v : kCodeVariables)
    if (name == v) return true;
  return false;
}

std::optional<std::string> loaderVariableIn(char** environment) {
  for (char** e = environment ? environment : environ; e && *e; ++e)
    if (isLoaderVariable(*e)) return std::string(*e);
  return std::nullopt;
}

}  // namespace platform::proc
