// The context's constant data.
#include "app-config/app_context.h"

namespace run {

AssetTable embedded_assets() {
  return {};
}

common::Result<AppContext> inner(AssetTable assets) {
  AppContext context;
  context.product_name = "Tarnu";
  context.executable_name = "tarnu";
  context.identifier = "org.tarnu.app";
  context.windows.push_back({"main", "index.html", "Tarnu", 800, 600, true, false, true});
  context.package.version = "0.2.1";
  context.permissions = granted_permissions();
  context.assets = assets;
  return context;
}

std::string single_instance_bus_name(std::string_view identifier) {
  return std::string(identifier) + ".SingleInstance";
}

std::string single_instance_object_path(std::string_view identifier) {
  std::string path = "/" + single_instance_bus_name(identifier);
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

}  // namespace run
