/*
 * Keeps one table that pairs each operation name with a function registering its class, and walks
 * it to fill an operation factory. The factory is either passed in by the caller or the host's
 * own. A separate helper turns a C++ type into its readable name.
 */
#include "ct/plugin/MlOperations.h"

#include "ct/ml/augmentation/RandomAugmentationOperations.h"
#include "ct/ml/augmentation/SmoothCTEdgesOperation.h"
#include "ct/ml/augmentation/XRayFixtureOperation.h"
#include "ct/ml/augmentation/XRaySamplingOperation.h"
#include "ct/ml/augmentation/XRayUndoLogConversionOperation.h"
#include "ct/ml/simulation/ConeBeamSimulationOperation.h"
#include "ct/ml/simulation/RandomConeBeamSimulationOperation.h"
#include "ct/ml/simulation/RandomSimulateCBCTOperation.h"
#include "ct/ml/simulation/SimulateCBCTOperation.h"

#include <cxxabi.h>

#include <cstdlib>

namespace Ostrelan::CT
{
	std::string demangledTypeName(const std::type_info& type)
	{
		int status = 0;
		// With a null buffer, the ABI function allocates the result with malloc, so it must be
		// released with std::free, after the copy into the string. On failure the raw name is
		// returned; on success "i" becomes "int", for example.
		char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
		if (status != 0 || !readable)
			return type.name();
		std::string result(readable);
		std::free(readable);
		return result;
	}

	const std::vector<MlOperationRow>& mlOperationTable()
	{
		// Each registered name is the class name without "Operation"; a random variant follows the plain
		// classes it wraps. The operations are added row by row as they are built; until then a row
		// registers nothing.
		static const std::vector<MlOperationRow> table = {
			{"ConeBeamSimulation", &registerMlOperation<ConeBeamSimulationOperation>},
			{"RandomConeBeamSimulation", &registerMlOperation<RandomConeBeamSimulationOperation>},
			{"XRayFixture", &registerMlOperation<XRayFixtureOperation>},
			{"XRayUndoLogConversion", &registerMlOperation<XRayUndoLogConversionOperation>},
			{"XRaySampling", &registerMlOperation<XRaySamplingOperation>},
			{"RandomXRayFixture", &registerMlOperation<RandomXRayFixtureOperation>},
			{"RandomXRayUndoLogConversion", &registerMlOperation<RandomXRayUndoLogConversionOperation>},
			{"RandomXRaySampling", &registerMlOperation<RandomXRaySamplingOperation>},
			{"SmoothCTEdges", &registerMlOperation<SmoothCTEdgesOperation>},
			{"SimulateCBCT", &registerMlOperation<SimulateCBCTOperation>},
			{"RandomSimulateCBCT", &registerMlOperation<RandomSimulateCBCTOperation>},
		};
		// The table is built on the first call and lives until the program ends, so the returned
		// reference stays valid.
		return table;
	}

	void registerMlOperations(ML::OperationFactory& factory)
	{
		// Rows are registered in table order, and a row with a null function is passed over.
		for (const auto& row : mlOperationTable())
			if (row.registerWith)
				row.registerWith(factory, row.name);
	}

	void registerMlOperations()
	{
		registerMlOperations(*ML::getCppOperationFactory());
	}
}
