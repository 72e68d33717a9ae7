#pragma once

#include <Eigen/Core>

namespace Ostrelan
{
	class SharedImageSet;
}

/// The vector algebra of the conjugate-gradient recurrence on image sets. The sums run over the frames
/// the sets select (an empty selection selects every frame), so frames a solve does not use, and whose
/// images may never have been written, take no part; they give one value per channel, so that a volume of
/// several channels runs one recurrence per channel.
namespace Ostrelan::CT::detail
{
	/// Per channel, the sum of a² over the selected frames of a; empty when it cannot be formed (logged).
	Eigen::VectorXd selectedSquaredNorm(SharedImageSet& a);
	/// Per channel, the sum of a·b over the selected frames of a (b read at the same frames); empty when it
	/// cannot be formed (logged).
	Eigen::VectorXd selectedDot(SharedImageSet& a, SharedImageSet& b);
	/// target = a + c ⊙ b on the selected frames of target, c holding one coefficient per channel (1 to 4
	/// channels; a single coefficient serves every channel). False when it was refused (logged; nothing
	/// written).
	bool addScaled(SharedImageSet& target, SharedImageSet& a, const Eigen::VectorXd& c, SharedImageSet& b);
}
