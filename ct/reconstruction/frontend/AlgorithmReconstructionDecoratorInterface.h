#pragma once

namespace Ostrelan::CT
{
	class ReconstructionAlgorithm;

	/// What other code (the decorator controllers) needs of an algorithm that embeds a reconstruction: the
	/// embedded front end, without knowing the concrete algorithm.
	class AlgorithmReconstructionDecoratorInterface
	{
	public:
		AlgorithmReconstructionDecoratorInterface() = default;
		AlgorithmReconstructionDecoratorInterface(const AlgorithmReconstructionDecoratorInterface&) = default;
		AlgorithmReconstructionDecoratorInterface(AlgorithmReconstructionDecoratorInterface&&) = default;
		AlgorithmReconstructionDecoratorInterface& operator=(const AlgorithmReconstructionDecoratorInterface&) = default;
		AlgorithmReconstructionDecoratorInterface& operator=(AlgorithmReconstructionDecoratorInterface&&) = default;
		virtual ~AlgorithmReconstructionDecoratorInterface() = default;

		/// The embedded reconstruction, or null when there is none.
		virtual ReconstructionAlgorithm* getReconAlgorithm() = 0;
	};
}
