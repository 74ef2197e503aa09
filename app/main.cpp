// Process entry of vandrel-vivaze.
#include "app/entry.h"

int main(int argc, char** argv) { return vv::app::app_main_shim(argc, argv); }
