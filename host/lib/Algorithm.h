#pragma once

#include "host/core/Configurable.h"
#include "host/core/NotCopyable.h"
#include "host/core/Signal.h"
#include "host/lib/OwningDataList.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class Data;
	class DataList;
	class Progress;

	/// Base of every algorithm the host drives. The life cycle is always the same: a static
	/// `createCompatible(const DataList&, Algorithm**)` of the derived class tests the data (null out
	/// pointer) or creates the algorithm on them; then `configure`, `setProgress`, `compute`, `status`,
	/// `takeOutput`.
	///
	/// Status rules: compute sets the status to Running (1) on entry, to Success (0) when it succeeded
	/// and to InvalidInput (2) when the inputs turn out not to fit; other failures leave a non-zero code.
	/// Before the first compute the status is Unknown (−1). The host treats every status other than
	/// Success and Unknown as a failure.
	class Algorithm : public Configurable, public Utils::NotCopyable
	{
	public:
		enum Status
		{
			Unknown = -1,
			Success = 0,
			Error = 1,
			InvalidInput = 2,
			Cancelled = 3,
			Failure = 4
		};
		/// The status value that compute sets on entry.
		static constexpr int Running = 1;

		/// Where an algorithm came from: the factory entry id, its display name and the data it was made on.
		struct FactoryInfo
		{
			FactoryInfo() = default;
			FactoryInfo(std::string id, std::string name, const DataList& data);
			std::string id;
			std::string name;
			/// The data the algorithm was made on (borrowed).
			std::vector<Data*> data;
		};

		/// A named step that a user interface can offer besides compute.
		struct Action
		{
			std::string id;
			std::string label;
			std::function<Status()> function;
		};

		Algorithm() = default;
		~Algorithm() override = default;

		virtual void compute() = 0;
		/// Hands the results over to the caller; the base hands over nothing.
		virtual OwningDataList takeOutput();

		virtual void setProgress(Progress* progress) { m_progress = progress; }
		Progress* progress() const { return m_progress; }

		virtual int status() const { return m_status; }
		void setStatus(int status) { m_status = status; }
		/// Whether the algorithm stays usable when the given data is deleted: false for the data it was
		/// made on (it may keep pointers to them), true for any other.
		virtual bool survivesDataDeletion(const Data* data) const;

		/// Registers an action; an id that is already registered keeps its first action (a warning is
		/// logged under "Algorithm").
		void registerAction(const std::string& id, const std::string& label, const std::function<Status()>& function);
		/// Member-function form: registers the function of this object when it is a T; nothing otherwise.
		template <typename T>
		void registerAction(const std::string& id, const std::string& label, Status (T::*function)())
		{
			if (T* self = dynamic_cast<T*>(this))
				registerAction(id, label, [self, function]() { return (self->*function)(); });
		}
		const std::vector<Action>& actions() const { return m_actions; }
		/// Runs the action with the id; an unknown id logs an error and returns Error.
		Status runAction(const std::string& id);

		void setFactoryInfo(const FactoryInfo& info) { m_factoryInfo = info; }
		const FactoryInfo& factoryInfo() const { return m_factoryInfo; }

		/// Fired by derived algorithms when their output changed (for example after a successful compute).
		Signal<> signalOutputChanged;

	protected:
		/// The body of `takeOutput` for an algorithm whose result is one member: a list holding the result
		/// (an empty list when there is none), the member left empty.
		template <typename T>
		static OwningDataList takeOutputFrom(std::unique_ptr<T>& output)
		{
			OwningDataList list;
			if (output)
				list.add(std::move(output));
			return list;
		}

	private:
		Progress* m_progress = nullptr;
		int m_status = Unknown;
		std::vector<Action> m_actions;
		FactoryInfo m_factoryInfo;
	};
}
