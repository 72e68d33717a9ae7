/*
 * Defines the destructor out of line; all behaviour is inherited.
 */
#include "host/dicom/EnhancedMultiFrameImageIOD.h"

namespace Ostrelan::Dicom
{
	EnhancedMultiFrameImageIOD::~EnhancedMultiFrameImageIOD() = default;
}
