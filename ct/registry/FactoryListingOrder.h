#pragma once

#include <string>
#include <vector>

namespace Ostrelan::CT
{
	class LinearOperator;
	class OptimizationProblem;
	class Solver;
	class GeometryGenerator;

	/// The fixed order in which a registry of the family Base lists its ids. Users see these lists as
	/// choice lists and take their first compatible entry as a default, so the order must not depend on
	/// how a hash map happens to iterate. Ids named here come first, in this order; any other id follows
	/// them in the order of its registration. A family without a fixed order lists in registration order.
	template <typename Base>
	struct FactoryListingOrder
	{
		static const std::vector<std::string>& ids()
		{
			static const std::vector<std::string> none;
			return none;
		}
	};

	template <>
	struct FactoryListingOrder<LinearOperator>
	{
		static const std::vector<std::string>& ids()
		{
			static const std::vector<std::string> order{"GlCBCTProjector"};
			return order;
		}
	};

	template <>
	struct FactoryListingOrder<OptimizationProblem>
	{
		static const std::vector<std::string>& ids()
		{
			static const std::vector<std::string> order{
				"LeastSquaresProblem", "StatisticallyWeightedLeastSquaresProblem", "LeastSquaresIsotropicTV"};
			return order;
		}
	};

	template <>
	struct FactoryListingOrder<Solver>
	{
		static const std::vector<std::string>& ids()
		{
			static const std::vector<std::string> order{"FDK", "MLEM", "GeneralizedBackprojection", "CG", "SART", "SQS"};
			return order;
		}
	};

	template <>
	struct FactoryListingOrder<GeometryGenerator>
	{
		static const std::vector<std::string>& ids()
		{
			static const std::vector<std::string> order{"SnapshotGenerator",
														"ParametricGeometryGenerator",
														"RelativeGlobalTransformationGenerator",
														"MotionModelGenerator",
														"RelativePerFrameTransformationGenerator"};
			return order;
		}
	};
}
