#pragma once

#include "host/lib/FactoryBase.h"

#include <string>
#include <vector>

namespace Ostrelan
{
	class Algorithm;
	class AlgorithmController;
	class DataList;

	/// Gives algorithms their controllers (panels) in the host's user interface. This layer knows no
	/// widgets: `AlgorithmController` is declared by the GUI layer, and the base offers no controller, so
	/// the command-line host and the tests without a GUI use it as it is.
	class AlgorithmControllerFactory : public FactoryBase
	{
	public:
		/// `name` names the factory (a plug-in uses its algorithm factory's prefix); `listed` tells whether
		/// the host offers the factory's data controllers in its menus.
		explicit AlgorithmControllerFactory(std::string name = "", bool listed = true);
		~AlgorithmControllerFactory() override;

		const std::string& name() const { return m_name; }
		bool isListed() const { return m_listed; }

		/// A new controller for the algorithm, owned by the caller; null when the factory has none for it
		/// (the base never has one). The algorithm is borrowed and outlives the controller.
		virtual AlgorithmController* createController(Algorithm* algorithm) const;

		/// The ids of the data controllers this factory offers for the data; the base offers none.
		virtual std::vector<std::string> compatibleDataControllers(const DataList& data) const;

	private:
		std::string m_name;
		bool m_listed = true;
	};
}
