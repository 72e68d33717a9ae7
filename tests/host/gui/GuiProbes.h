#pragma once

// Probes of the GUI tests: an algorithm, a panel and a data object that record their destruction, and
// factories that make them.

#include "host/gui/Controller.h"
#include "host/lib/Algorithm.h"
#include "host/lib/AlgorithmControllerFactory.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/Data.h"
#include "host/lib/DataList.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/OwningDataList.h"

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

namespace Ostrelan::GuiTest
{
	/// What happened, in order ("panel P destroyed", "algorithm destroyed", ...).
	using Journal = std::shared_ptr<std::vector<std::string>>;

	inline Journal& currentJournal()
	{
		static Journal journal = std::make_shared<std::vector<std::string>>();
		return journal;
	}

	/// An algorithm on any data (one object at least when `needsData`); records its destruction.
	class ProbeAlgorithm : public Algorithm
	{
	public:
		explicit ProbeAlgorithm(const DataList& data)
			: m_data(data.all())
			, m_journal(currentJournal())
		{
		}
		~ProbeAlgorithm() override { m_journal->push_back("algorithm destroyed"); }

		static bool createCompatible(const DataList& data, Algorithm** a)
		{
			if (data.empty())
				return false;
			if (a)
				*a = new ProbeAlgorithm(data);
			return true;
		}
		/// Succeeds with one new object, "result", unless told to fail.
		void compute() override
		{
			if (fail)
			{
				setStatus(Error);
				return;
			}
			m_output = std::make_unique<Data>();
			m_output->setName("result");
			setStatus(Success);
		}
		OwningDataList takeOutput() override { return takeOutputFrom(m_output); }

		bool fail = false;

		const std::vector<Data*>& data() const { return m_data; }

	private:
		std::vector<Data*> m_data;
		std::unique_ptr<Data> m_output;
		Journal m_journal;
	};

	/// A panel on an algorithm; records init calls and its destruction (with its algorithm still alive:
	/// it reads the algorithm's status in its destructor).
	class ProbePanel : public QWidget, public AlgorithmController
	{
	public:
		ProbePanel(Algorithm* algorithm, std::string tag)
			: AlgorithmController(algorithm, "Probe panel")
			, m_tag(std::move(tag))
			, m_journal(currentJournal())
		{
			setObjectName(QString::fromStdString("panel-" + m_tag));
			setMinimumHeight(40);
		}
		~ProbePanel() override
		{
			// Touches the algorithm: under the address sanitizer a panel outliving its algorithm fails here.
			m_journal->push_back("panel " + m_tag + " destroyed, algorithm status " + std::to_string(algorithm()->status()));
		}
		void init() override { ++m_inits; }

		const std::string& tag() const { return m_tag; }
		int inits() const { return m_inits; }

	private:
		std::string m_tag;
		Journal m_journal;
		int m_inits = 0;
	};

	/// A controller factory that answers every algorithm with a panel tagged `tag` (or with null), and
	/// counts the times it was asked.
	class ProbeControllerFactory : public AlgorithmControllerFactory
	{
	public:
		ProbeControllerFactory(std::string tag, bool answers)
			: AlgorithmControllerFactory("Probe-" + tag, false)
			, m_tag(std::move(tag))
			, m_answers(answers)
			, m_asked(std::make_shared<int>(0))
		{
		}
		AlgorithmController* createController(Algorithm* algorithm) const override
		{
			++*m_asked;
			return m_answers ? new ProbePanel(algorithm, m_tag) : nullptr;
		}
		std::shared_ptr<int> asked() const { return m_asked; }

	private:
		std::string m_tag;
		bool m_answers;
		std::shared_ptr<int> m_asked;
	};

	/// The probe algorithm under "Probe.Algorithm" with the menu path "Probes;Probe Algorithm".
	class ProbeAlgorithmFactory : public AlgorithmFactory
	{
	public:
		ProbeAlgorithmFactory()
			: AlgorithmFactory("Probe")
		{
			registerAlgorithm<ProbeAlgorithm>("Algorithm", "Probes;Probe Algorithm");
		}
	};

	/// The probe algorithms and one panel factory in the host's registry from `add` to `remove`.
	class RegisteredProbes
	{
	public:
		/// Starts a fresh journal, registers the probe algorithm factory and the panel factory, and gives the
		/// journal.
		Journal add(std::unique_ptr<AlgorithmControllerFactory> controllers)
		{
			currentJournal() = std::make_shared<std::vector<std::string>>();
			auto algorithms = std::make_unique<ProbeAlgorithmFactory>();
			m_algorithms = algorithms.get();
			FactoryRegistry::get().addAlgorithmFactory(std::move(algorithms));
			m_controllers = controllers.get();
			FactoryRegistry::get().addAlgorithmControllerFactory(std::move(controllers));
			return currentJournal();
		}
		void remove()
		{
			FactoryRegistry::get().removeAlgorithmFactory(m_algorithms);
			FactoryRegistry::get().removeAlgorithmControllerFactory(m_controllers);
		}

	private:
		const AlgorithmFactory* m_algorithms = nullptr;
		const AlgorithmControllerFactory* m_controllers = nullptr;
	};

	/// A data object that records its destruction.
	class ProbeData : public Data
	{
	public:
		explicit ProbeData(std::string name)
			: m_journal(currentJournal())
		{
			setName(name);
		}
		~ProbeData() override
		{
			alive = false;
			m_journal->push_back("data " + name() + " destroyed");
		}
		bool alive = true;

	private:
		Journal m_journal;
	};
}
