#pragma once

#include "host/core/Parameter.h"
#include "host/lib/Algorithm.h"
#include "host/lib/AlgorithmInputChecks.h"

#include <optional>
#include <string>
#include <vector>

namespace Ostrelan
{
	class DataList;
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class ConeBeamGeometry;

	/// The host's access to the legacy parametric geometry of one cone-beam projection set (or of a bare
	/// geometry that another algorithm embeds). It computes nothing: `configure` passes the geometry's keys
	/// through on the algorithm's own level and, on a projection set, loads the projection-matrix file named
	/// by "matrices" (3 × 4 pixel matrices, one per frame) into the geometry, after which the geometry's keys
	/// of the same configuration are read once more, so that stored keys win over what the file set.
	/// `configuration` writes the geometry's keys and then "matrices".
	///
	/// "width", "height" and "frames" are carried for the geometry's controls; the algorithm's own
	/// operations neither read nor write them. Geometry and projection set are borrowed and must outlive the
	/// algorithm. `compute` changes nothing, not even the status.
	class ConeBeamGeometryAlgorithm : public Algorithm, public AlgorithmInputChecks
	{
	public:
		/// Catalogue id and menu path. (The id "ConeBeamGeometryAlgorithm" is that of `GeometryAlgorithm`.)
		static constexpr const char* kId = "ConeBeamGeometry";
		static constexpr const char* kMenuPath = "CT;Legacy;Cone-beam Geometry";

		/// On the legacy geometry of the set's cone-beam metadata (the set must carry one).
		explicit ConeBeamGeometryAlgorithm(SharedImageSet& data);
		/// On a bare geometry: "matrices" is never read.
		explicit ConeBeamGeometryAlgorithm(ConeBeamGeometry* geometry);
		explicit ConeBeamGeometryAlgorithm(ConeBeamGeometry& geometry);
		~ConeBeamGeometryAlgorithm() override;

		/// The catalogue's test: exactly one datum, an X-ray set of 2-D frames (or else one X-ray 2-D image)
		/// that is cone-beam data.
		static bool isCompatible(const DataList& data);
		/// The catalogue's creator: an algorithm on that set, or null when the data do not fit.
		static ConeBeamGeometryAlgorithm* create(const DataList& data);

		void compute() override {}
		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		/// The frames of the projection set, which it hands on; none for a bare geometry.
		std::optional<std::vector<Eigen::Vector2i>> outputFrameSizes() const override;

		ConeBeamGeometry* geometry() const { return m_geometry; }
		/// The projection set; null for a bare geometry.
		SharedImageSet* data() const { return m_data; }
		/// The matrix file named by the last configuration read.
		const std::string& matrices() const { return m_matrices; }

		Parameter<int> p_width{"width", 0, this};
		Parameter<int> p_height{"height", 0, this};
		Parameter<int> p_frames{"frames", 0, this};

	private:
		/// The set's X-ray projections when the data fit, else null.
		static SharedImageSet* fittingSet(const DataList& data);
		void loadMatrices();

		ConeBeamGeometry* m_geometry = nullptr;
		SharedImageSet* m_data = nullptr;
		std::string m_matrices;
	};
}
