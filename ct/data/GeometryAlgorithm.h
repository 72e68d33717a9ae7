#pragma once

#include "host/core/Parameter.h"
#include "host/core/Signal.h"
#include "host/lib/Algorithm.h"
#include "host/lib/AlgorithmInputChecks.h"

#include <memory>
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
	class ConeBeamMetadata;

	/// Edits the acquisition geometry of one cone-beam projection set: installs, applies, removes and
	/// clears geometry generators, resets persistent indices and converts legacy data. `compute` does
	/// nothing; the settings include the set's generator choice and the focused frame's geometry, and
	/// the algorithm announces a change whenever the set's geometry, selection or generator changes.
	class GeometryAlgorithm : public Algorithm, public SignalReceiver, public AlgorithmInputChecks
	{
	public:
		/// Catalogue id and menu path.
		static constexpr const char* kId = "ConeBeamGeometryAlgorithm";
		static constexpr const char* kMenuPath = "CT;Geometry";

		explicit GeometryAlgorithm(SharedImageSet& projections);
		~GeometryAlgorithm() override;

		/// One cone-beam projection set (several 2-D frames, else one 2-D image, of X-ray modality).
		static bool createCompatible(const DataList& data, Algorithm** output);

		void compute() override {}
		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		/// The frames of the projection set, which it edits in place and hands on.
		std::optional<std::vector<Eigen::Vector2i>> outputFrameSizes() const override;

		/// The projection set the algorithm was created on.
		const SharedImageSet& image() const { return *m_projections; }
		/// The same set, for those who follow its selection or change it.
		SharedImageSet& projections() const { return *m_projections; }

		Parameter<bool> p_plotGeometry{"plotGeometry", false, this};
		Parameter<bool> p_loadMatrices{"loadMatrices", false, this};
		Parameter<std::optional<std::string>> p_plotRelativeTo{"plotRelativeTo", std::nullopt, this};
		Parameter<bool> p_storeGeometrySnapshot{"storeGeometrySnapshot", false, this};
		Parameter<std::string> p_generatorId{"generatorId", "none", this};

	private:
		Status switchToModernGeometry();
		Status installGenerator();
		Status applyGenerator();
		Status resetPersistentIndexAndRange();
		Status removeSelectedGenerator();
		Status clearGenerators();

		/// The metadata in modern mode; otherwise reports that the action is not available.
		ConeBeamMetadata* modernMetadata() const;
		void announce() { signalParametersChanged.emitSignal(); }
		void updateModeAttributes();
		void onSelectedGeneratorChanged();
		void connectFrameComponents();

		SharedImageSet* m_projections = nullptr;
		ConeBeamMetadata* m_metadata = nullptr;
		std::shared_ptr<SignalConnection> m_generatorConnection;
	};
}
