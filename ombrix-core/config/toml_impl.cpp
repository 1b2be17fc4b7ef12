// The one translation unit that compiles toml++'s implementation, with TOML 1.1 reading turned on (see
// ombrix-core/CMakeLists.txt for why it is not the packaged library).
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
