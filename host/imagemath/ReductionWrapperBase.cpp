#include "host/imagemath/ReductionWrapperBase.h"

// ReductionWrapperGl::reduceGl is defined with the GLSL evaluator (GlEvaluation.cpp).
