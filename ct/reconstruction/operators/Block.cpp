/*
 * Provides the base class's destructor and a fallback run that reports an error.
 */
#include "ct/reconstruction/operators/Block.h"

namespace Ostrelan::CT
{
	Block::~Block() = default;

	Status Block::runBlock(DataList&, DataList&) { return Status::Error; }
}
