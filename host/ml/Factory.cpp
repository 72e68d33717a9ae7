/*
 * Holds the one operation factory, built on the first call.
 */
#include "host/ml/Factory.h"

#include "host/ml/Operation.h"

namespace Ostrelan::ML
{
	OperationFactory* getCppOperationFactory()
	{
		static OperationFactory factory;
		return &factory;
	}
}
