#pragma once

// The OpenGL 4.5 core API with its function prototypes, resolved by the GL dispatch library. Only
// sources include this; public headers of the layer use plain integer types for GL enumerants.
#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <GL/glcorearb.h>
