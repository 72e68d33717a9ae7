#pragma once

#include "ct/reconstruction/operators/Status.h"

#include <memory>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::CT
{
	class LinearOperator;

	/// The residual r = A x - b of a functional. A is owned (null: the identity); b is borrowed (null: zero)
	/// and must outlive the residual.
	class LinearResidual
	{
	public:
		LinearResidual(std::unique_ptr<LinearOperator> A, SharedImageSet* b);
		~LinearResidual();
		LinearResidual(const LinearResidual&) = delete;
		LinearResidual& operator=(const LinearResidual&) = delete;

		LinearOperator* A() { return m_A.get(); }
		const LinearOperator* A() const { return m_A.get(); }
		SharedImageSet* b() { return m_b; }
		const SharedImageSet* b() const { return m_b; }
		/// Borrows another b (null: zero); the caller keeps it alive while the residual uses it.
		void setB(SharedImageSet* b) { m_b = b; }

		/// out receives A x - b on its selected frames. The status is that of A's apply (Success without an
		/// operator); b is subtracted whatever apply reported.
		Status eval(const SharedImageSet& x, SharedImageSet& out) const;

	private:
		std::unique_ptr<LinearOperator> m_A;
		SharedImageSet* m_b;
	};
}
