#pragma once

#include "ct/gui/registration/XRay2D3DRegistrationAlgorithmController.h"

#include <QPointer>

namespace Ostrelan
{
	class DefaultAlgorithmController;
}

namespace Ostrelan::CT
{
	class Mesh2D3DRegistrationAlgorithm;

	/// The panel of the mesh registration: the X-ray registration panel of its inner registration (which
	/// registers the mesh's synthetic CT to the shots), plus the generic panel of the synthetic-CT step,
	/// collapsed in the main window's controller area. Closing it also hides the synthetic CT.
	class Mesh2D3DRegistrationController : public XRay2D3DRegistrationAlgorithmController
	{
		Q_OBJECT
	public:
		explicit Mesh2D3DRegistrationController(Mesh2D3DRegistrationAlgorithm* algorithm);
		~Mesh2D3DRegistrationController() override;

		void init() override;

		Mesh2D3DRegistrationAlgorithm* meshRegistration() const { return m_meshAlg; }
		/// The synthetic-CT step's panel (null before init or when none was made).
		DefaultAlgorithmController* syntheticCTController() const { return m_syntheticCTController.data(); }

	private:
		QPointer<DefaultAlgorithmController> m_syntheticCTController;
		Mesh2D3DRegistrationAlgorithm* m_meshAlg = nullptr;
	};
}
