#pragma once

#include "ct/registration/XRay2D3DRegistrationAlgorithm.h"

#include <memory>

namespace Ostrelan::CT
{
	/// Registers a CT volume to a biplanar EOS image pair: the pair becomes two-frame cone-beam shots with
	/// the EOS standard geometry (or with its own fan-beam geometry when it carries one already), and the
	/// X-ray 2D/3D registration runs on them. Selecting frames of the pair selects them in the shots.
	class Eos2D3DRegistrationAlgorithm : public XRay2D3DRegistrationAlgorithm
	{
	public:
		static constexpr const char* kId = "Eos2D3DRegistration";
		static constexpr const char* kMenuPath = "CT;EOS 2D-3D Registration";

		/// When the pair cannot be converted into shots the algorithm is incomplete (see complete()).
		Eos2D3DRegistrationAlgorithm(const SharedImageSet& pair, SharedImageSet& volume);
		~Eos2D3DRegistrationAlgorithm() override;

		/// A CT volume (a volume set preferred to a single volume) and an image set of exactly two images.
		/// No algorithm is left behind when the pair could not be converted.
		static bool createCompatible(const DataList& data, Algorithm** output);

		/// The shots made of a pair: its own fan-beam geometry kept when it has one, else the EOS standard
		/// geometry; null when the conversion fails (it logs why).
		static std::unique_ptr<SharedImageSet> shotsFromPair(const SharedImageSet& pair);
	};
}
