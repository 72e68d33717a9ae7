#pragma once

#include "ct/Legacy/ConeBeamGeometry.h"

#include "host/core/Configurable.h"
#include "host/core/Parameter.h"
#include "host/core/Properties.h"
#include "host/core/SubProperty.h"
#include "host/core/TrivialConfigurable.h"

#include <memory>
#include <string>
#include <vector>

namespace Ostrelan::CT
{
	/// One snapshot of an X-ray 2D/3D registration: the shots' legacy geometry, free-form blocks of the
	/// initialisation settings (one per shot, "Volume", "Initialization"), a number, the phase and a comment.
	/// Written as "id", "computationPhase", "comment", "Geometry", "Volume", "Initialization", then "Shot0",
	/// "Shot1", … Movable, not copyable.
	struct XRay2D3DRegistrationHistoryEntry : public Configurable
	{
		enum class ComputationPhase
		{
			Original = 1,
			Initialization = 2,
			Optimized = 3
		};

		/// Largest shot number read from a "Shot" block; larger numbers are refused rather than allocated.
		static constexpr int kMaxShot = 65535;

		XRay2D3DRegistrationHistoryEntry();
		XRay2D3DRegistrationHistoryEntry(int id, const ConeBeamGeometry& geometry, ComputationPhase phase);
		XRay2D3DRegistrationHistoryEntry(XRay2D3DRegistrationHistoryEntry&& other);
		XRay2D3DRegistrationHistoryEntry& operator=(XRay2D3DRegistrationHistoryEntry&& other);
		XRay2D3DRegistrationHistoryEntry(const XRay2D3DRegistrationHistoryEntry&) = delete;
		XRay2D3DRegistrationHistoryEntry& operator=(const XRay2D3DRegistrationHistoryEntry&) = delete;
		~XRay2D3DRegistrationHistoryEntry() override;

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		/// "Original", "Initialization", "Optimized", or "Unknown " for any other value.
		static std::string phaseName(ComputationPhase phase);

		int id() const { return p_id.value(); }
		ComputationPhase phase() const { return p_computationPhase.value(); }
		const std::string& comment() const { return p_comment.value(); }
		ConeBeamGeometry& geometry() const { return *p_geometry; }

		Parameter<int> p_id{"id", -1, this};
		Parameter<ComputationPhase> p_computationPhase{"computationPhase", ComputationPhase(0), this};
		Parameter<std::string> p_comment{"comment", "", this};
		SubProperty<std::unique_ptr<ConeBeamGeometry>> p_geometry{"Geometry", std::make_unique<ConeBeamGeometry>(), this};
		/// One free-form block per shot, by shot number.
		std::vector<Properties> m_shots;
		SubProperty<std::unique_ptr<Ostrelan::detail::TrivialConfigurable>> p_volume{"Volume", std::make_unique<Ostrelan::detail::TrivialConfigurable>(), this};
		SubProperty<std::unique_ptr<Ostrelan::detail::TrivialConfigurable>> p_initialization{"Initialization", std::make_unique<Ostrelan::detail::TrivialConfigurable>(), this};
	};
}
